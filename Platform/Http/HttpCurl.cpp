#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Http/Http.hpp"

namespace lumetra {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    // libcurl's TLS is OpenSSL: set up first without its exit handler.
    std::call_once(once, [] {
        crypto::initialiseOpenSSL();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void append(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

struct CurlUrl {
    CURLU* url = curl_url();
    ~CurlUrl() { curl_url_cleanup(url); }
};

struct CurlString {
    char* s = nullptr;
    ~CurlString() { curl_free(s); }
};

struct Exchange {
    HttpResponse response;
    size_t cap = 0;
    bool overflowed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    size_t n = size * count;
    if (ex.response.body.size() + n > ex.cap) {
        ex.overflowed = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    ex.response.body.insert(ex.response.body.end(), data, data + n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        ex.response.headers.clear();  // a new response (after 100 Continue, say)
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        ex.response.headers.emplace_back(lowercase(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
}

HttpError::Kind kindOf(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return HttpError::Kind::invalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::Kind::resolve;
        case CURLE_COULDNT_CONNECT:
            return HttpError::Kind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HttpError::Kind::tls;
        default:
            return HttpError::Kind::transport;
    }
}

HttpError invalid(std::string text) { return {HttpError::Kind::invalidRequest, std::move(text)}; }

}  // namespace

struct HttpClient::Handle {
    CURL* easy = nullptr;
    Handle() : easy(curl_easy_init()) {}
    ~Handle() {
        if (easy) curl_easy_cleanup(easy);
    }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto wanted = lowercase(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

HttpClient::HttpClient() {
    initCurlOnce();
    handle_ = std::make_unique<Handle>();
}

HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::send(const HttpRequest& request) {
    if (!request.url.starts_with("https://")) return fail(invalid("only https URLs are allowed"));
    if (request.method.empty() || hasControl(request.method)) return fail(invalid("bad method"));
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasControl(name) || hasControl(value) || name.find(':') != std::string::npos) {
            return fail(invalid("bad header " + name));
        }
    }

    LockGuard lock(mutex_);
    CURL* easy = handle_->easy;
    if (!easy) return fail(HttpError{HttpError::Kind::transport, "no HTTP handle"});
    curl_easy_reset(easy);  // keeps the connection cache

    SList headers, resolve;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl adds these on its own (a form Content-Type on every POST); "Name:" removes one, so
    // only what the caller set goes out.
    for (std::string_view added : {"Content-Type", "Accept", "Expect"}) {
        bool set = std::any_of(request.headers.begin(), request.headers.end(),
                               [&](const auto& header) { return lowercase(header.first) == lowercase(added); });
        if (!set) headers.append(std::string(added) + ":");
    }
    if (request.connectAddress) {
        CurlUrl parsed;
        CurlString host, port;
        if (!parsed.url || curl_url_set(parsed.url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
            curl_url_get(parsed.url, CURLUPART_HOST, &host.s, 0) != CURLUE_OK ||
            curl_url_get(parsed.url, CURLUPART_PORT, &port.s, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return fail(invalid("bad URL"));
        }
        resolve.append(std::string(host.s) + ":" + port.s + ":" + *request.connectAddress);
    }

    Exchange ex;
    ex.cap = request.maxResponseBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    auto ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 15000L));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (request.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile->c_str());
    if (resolve.list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);

    bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    if (sendsBody) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != (sendsBody ? "POST" : "GET")) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(easy);
    // The lists are freed on return; the handle must not point at them for the next request.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    if (code != CURLE_OK) {
        if (ex.overflowed) return fail(HttpError{HttpError::Kind::tooLarge, "response larger than allowed"});
        std::string text = errorText[0] ? std::string(errorText) : curl_easy_strerror(code);
        return fail(HttpError{kindOf(code), std::move(text)});
    }
    long status = 0, version = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    ex.response.status = static_cast<int>(status);
    ex.response.version = version == CURL_HTTP_VERSION_2_0 ? HttpVersion::http2 : HttpVersion::http1_1;
    if (request.http2 && ex.response.version != HttpVersion::http2) {
        return fail(HttpError{HttpError::Kind::transport, "server did not speak HTTP/2"});
    }
    return std::move(ex.response);
}

void HttpClient::sendAsync(std::shared_ptr<HttpClient> client, HttpRequest request,
                           const std::shared_ptr<SerialQueue>& queue, std::function<void(HttpOutcome)> completion) {
    std::weak_ptr<SerialQueue> weakQueue = queue;
    std::thread([client = std::move(client), request = std::move(request), weakQueue,
                 completion = std::move(completion)]() mutable {
        auto outcome = std::make_shared<HttpOutcome>(client->send(request));
        if (auto q = weakQueue.lock()) {
            q->async([outcome, completion = std::move(completion)] { completion(std::move(*outcome)); });
        }
    }).detach();
}

HttpOutcome httpSend(const HttpRequest& request) {
    HttpClient client;
    return client.send(request);
}

}  // namespace lumetra
