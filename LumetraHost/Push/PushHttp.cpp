#include "LumetraHost/Push/PushHttp.hpp"

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Http/Http.hpp"

namespace lumetra {

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

static std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view name) {
    for (const auto& [key, value] : headers)
        if (asciiEqualsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

void PushHttpRequest::setHeader(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (asciiEqualsIgnoringCase(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> PushHttpRequest::header(std::string_view name) const { return findHeader(headers, name); }
std::optional<std::string> PushHttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

namespace {

class PlatformPushHttpClient final : public PushHttpClient {
public:
    explicit PlatformPushHttpClient(PushHttpOptions options)
        : options_(std::move(options)),
          client_(std::make_shared<HttpClient>()),
          queue_(SerialQueue::create("dev.lumetra.host.push-http")) {}

    void send(PushHttpRequest request, Completion completion) override {
        HttpRequest http;
        http.method = request.method;
        http.url = request.url;
        http.headers = request.headers;
        if (request.body) http.body = toBytes(*request.body);
        http.timeout = std::chrono::milliseconds(static_cast<long long>(request.timeoutSeconds * 1000));
        http.http2 = request.http2;
        http.plainLoopback = request.plainLoopback;
        http.caFile = options_.caFile;
        HttpClient::sendAsync(client_, std::move(http), queue_, [completion = std::move(completion)](HttpOutcome outcome) {
            if (!outcome.ok()) return completion(fail(outcome.error().description));
            PushHttpResponse response;
            response.status = outcome->status;
            response.headers = outcome->headers;
            response.body = outcome->bodyText();
            completion(std::move(response));
        });
    }

private:
    PushHttpOptions options_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

std::shared_ptr<PushHttpClient> makePushHttpClient(PushHttpOptions options) {
    return std::make_shared<PlatformPushHttpClient>(std::move(options));
}

}  // namespace lumetra
