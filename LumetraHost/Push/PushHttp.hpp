#pragma once
// The HTTPS requests of the push path as plain values, and the client that carries them. The
// push client and the relay speak only through this, so the transport can be swapped.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LumetraCore/Result.hpp"

namespace lumetra {

struct PushHttpRequest {
    std::string url;
    std::string method = "POST";
    // In the order they were set; names as given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    double timeoutSeconds = 20;
    bool http2 = true;  // APNs speaks only HTTP/2; the relay may answer HTTP/1.1
    // Plain http allowed, to a loopback address only (a rendezvous service on this machine).
    bool plainLoopback = false;

    void setHeader(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const;  // any letter case
};

struct PushHttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // any letter case
};

// A transport error's text, as the system describes it.
using PushHttpResult = Result<PushHttpResponse, std::string>;

class PushHttpClient {
public:
    using Completion = std::function<void(PushHttpResult)>;
    virtual ~PushHttpClient() = default;
    // Completes exactly once, on the client's own thread (or the caller's for a request that
    // cannot even start). Requests may overlap.
    virtual void send(PushHttpRequest request, Completion completion) = 0;
};

struct PushHttpOptions {
    // Tests: trust this CA bundle (PEM) instead of the system's.
    std::optional<std::filesystem::path> caFile;
};

// The platform's HTTPS client (libcurl): certificate checks on, no cookies, cache or stored
// credentials, connections kept between requests.
std::shared_ptr<PushHttpClient> makePushHttpClient(PushHttpOptions options = {});

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace lumetra
