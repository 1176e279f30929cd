#pragma once
// HTTPS requests. Certificate and host-name checks are always on and only https URLs are
// accepted (plain http only to this machine, when a request asks for it); redirects are not
// followed and no cookies are kept.
//
// Threading: `HttpClient::send` blocks the calling thread until the exchange is over (at most
// about the request's timeout), so callers run it off their own queue; `sendAsync` does exactly
// that on the blocking-work pool and posts the completion to the caller's queue. A client keeps
// its connections open between requests, and any number of its requests may be in flight at
// once: those to one HTTP/2 origin share one connection as separate streams, so a stalled
// request holds back none of the others.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

class SerialQueue;

enum class HttpVersion { http1_1, http2 };

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // https only, unless plainLoopback
    // Sent as given, and no others but the protocol's own (host, content-length): no default
    // Content-Type, Accept or Expect.
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;       // sent when non-empty, or whenever the method is POST or PUT
    std::chrono::milliseconds timeout{30000};  // the whole exchange, connect included
    // Every server is offered HTTP/2 and HTTP/1.1 through ALPN; with `http2` set, one that only
    // speaks HTTP/1.1 fails the request (a peer that must be spoken to over HTTP/2).
    bool http2 = false;
    size_t maxResponseBytes = 4 * 1024 * 1024;
    // Also accept an http URL whose host is a loopback address (and a connectAddress that is
    // one): a service on this machine, where nothing crosses the network in the clear.
    bool plainLoopback = false;

    // Tests only: trust this CA bundle instead of the system's, and connect to this address in
    // place of resolving the URL's host name (the name is still what the certificate must match).
    std::optional<std::filesystem::path> caFile;
    std::optional<std::string> connectAddress;
};

struct HttpResponse {
    int status = 0;
    HttpVersion version = HttpVersion::http1_1;
    // Of the final response, names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;

    // The first header of that name (any case), if any.
    std::optional<std::string> header(std::string_view name) const;
    std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

struct HttpError {
    enum class Kind {
        invalidRequest,  // not an https URL (or plain http off this machine), a bad header, ...
        resolve,         // the host name did not resolve
        connect,         // no connection
        tls,             // handshake or certificate failure
        timeout,
        tooLarge,        // the response body passed maxResponseBytes
        transport,       // the connection failed mid-exchange
    };
    Kind kind = Kind::transport;
    std::string description;
};

using HttpOutcome = Result<HttpResponse, HttpError>;

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpOutcome send(const HttpRequest& request);

    // Runs `send` on the blocking-work pool, holding `client` until done, and calls `completion`
    // on `queue`; when the queue is gone by then, nothing is called.
    static void sendAsync(std::shared_ptr<HttpClient> client, HttpRequest request,
                          const std::shared_ptr<SerialQueue>& queue,
                          std::function<void(HttpOutcome)> completion);

private:
    struct Transfer;
    struct Engine;
    void run(Transfer& transfer);
    std::unique_ptr<Engine> engine_;
};

// One request on a fresh client (no connection reuse).
HttpOutcome httpSend(const HttpRequest& request);

// 127.0.0.0/8, ::1 (with or without brackets) or "localhost" (any letter case); addresses only in
// their plain numeric form, so no name that a resolver could send elsewhere passes.
bool isLoopbackHost(std::string_view host);

}  // namespace lumetra
