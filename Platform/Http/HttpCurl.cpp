#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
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

// One request: its easy handle and the lists it points at, while the engine carries it.
struct HttpClient::Transfer {
    CURL* easy = nullptr;
    SList headers, resolve;
    Exchange ex;
    char errorText[CURL_ERROR_SIZE] = {};
    // Written by whichever thread drives the engine, read by the owner once `done` is set.
    CURLcode code = CURLE_OK;
    long status = 0, version = 0;
    bool done = false;  // under the engine's mutex

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
    }
};

// One multi handle per client: its connection cache lets one HTTP/2 connection carry every
// request to an origin at once. No thread of its own: of the threads waiting in `send`, one at a
// time drives the multi handle for all of them and hands that over when its own request is done.
struct HttpClient::Engine {
    Mutex mutex;
    std::condition_variable_any changed;
    CURLM* multi = nullptr;
    bool driving LUMETRA_GUARDED_BY(mutex) = false;
    std::vector<Transfer*> incoming LUMETRA_GUARDED_BY(mutex);  // handed in, not yet added

    Engine() : multi(curl_multi_init()) {
        if (multi) curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    }
    ~Engine() {
        if (multi) curl_multi_cleanup(multi);
    }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto wanted = lowercase(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (lowercase(host) == "localhost") return true;
    std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

HttpClient::HttpClient() {
    initCurlOnce();
    engine_ = std::make_unique<Engine>();
}

HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::send(const HttpRequest& request) {
    bool plain = false;
    if (!request.url.starts_with("https://")) {
        if (!request.plainLoopback || !request.url.starts_with("http://")) {
            return fail(invalid("only https URLs are allowed"));
        }
        plain = true;
    }
    if (request.method.empty() || hasControl(request.method)) return fail(invalid("bad method"));
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasControl(name) || hasControl(value) || name.find(':') != std::string::npos) {
            return fail(invalid("bad header " + name));
        }
    }

    CurlUrl parsed;
    CurlString host, port;
    if (!parsed.url || curl_url_set(parsed.url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.url, CURLUPART_HOST, &host.s, 0) != CURLUE_OK ||
        curl_url_get(parsed.url, CURLUPART_PORT, &port.s, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        return fail(invalid("bad URL"));
    }
    // In the clear only where nothing leaves the machine: the host as curl reads it, and the
    // address it is sent to in its place.
    if (plain && (!isLoopbackHost(host.s) || (request.connectAddress && !isLoopbackHost(*request.connectAddress)))) {
        return fail(invalid("plain http only to a loopback address"));
    }

    Transfer transfer;
    transfer.easy = curl_easy_init();
    CURL* easy = transfer.easy;
    if (!easy || !engine_->multi) return fail(HttpError{HttpError::Kind::transport, "no HTTP handle"});

    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        transfer.headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl adds these on its own (a form Content-Type on every POST); "Name:" removes one, so
    // only what the caller set goes out.
    for (std::string_view added : {"Content-Type", "Accept", "Expect"}) {
        bool set = std::any_of(request.headers.begin(), request.headers.end(),
                               [&](const auto& header) { return lowercase(header.first) == lowercase(added); });
        if (!set) transfer.headers.append(std::string(added) + ":");
    }
    if (request.connectAddress) {
        transfer.resolve.append(std::string(host.s) + ":" + port.s + ":" + *request.connectAddress);
    } else if (plain && lowercase(host.s) == "localhost") {
        // Never what a resolver or a hosts file says.
        transfer.resolve.append(std::string(host.s) + ":" + port.s + ":127.0.0.1,[::1]");
    }

    transfer.ex.cap = request.maxResponseBytes;
    auto ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));

    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
    if (plain) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");  // no proxy off the machine either
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 15000L));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.ex);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer.ex);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.list);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A second request to an origin waits to learn whether the first one's connection takes
    // further streams, rather than opening its own.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    if (request.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile->c_str());
    if (transfer.resolve.list) curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer.resolve.list);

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

    run(transfer);

    if (transfer.code != CURLE_OK) {
        if (transfer.ex.overflowed) return fail(HttpError{HttpError::Kind::tooLarge, "response larger than allowed"});
        std::string text = transfer.errorText[0] ? std::string(transfer.errorText) : curl_easy_strerror(transfer.code);
        return fail(HttpError{kindOf(transfer.code), std::move(text)});
    }
    auto& response = transfer.ex.response;
    response.status = static_cast<int>(transfer.status);
    response.version = transfer.version == CURL_HTTP_VERSION_2_0 ? HttpVersion::http2 : HttpVersion::http1_1;
    if (request.http2 && response.version != HttpVersion::http2) {
        return fail(HttpError{HttpError::Kind::transport, "server did not speak HTTP/2"});
    }
    return std::move(response);
}

void HttpClient::run(Transfer& transfer) {
    Engine& engine = *engine_;
    UniqueLock lock(engine.mutex);
    engine.incoming.push_back(&transfer);
    if (engine.driving) curl_multi_wakeup(engine.multi);  // the driver adds it at once
    while (!transfer.done) {
        if (engine.driving) {
            engine.changed.wait(lock);
            continue;
        }
        engine.driving = true;
        while (!transfer.done) {
            for (Transfer* added : engine.incoming) {
                if (curl_multi_add_handle(engine.multi, added->easy) != CURLM_OK) {
                    added->code = CURLE_FAILED_INIT;
                    added->done = true;
                    engine.changed.notify_all();
                }
            }
            engine.incoming.clear();
            if (transfer.done) break;
            lock.unlock();
            int running = 0;  // not needed: the messages say what ended
            curl_multi_perform(engine.multi, &running);
            std::vector<Transfer*> finished;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(engine.multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* done = message->easy_handle;
                char* privateData = nullptr;
                curl_easy_getinfo(done, CURLINFO_PRIVATE, &privateData);
                auto* owner = reinterpret_cast<Transfer*>(privateData);
                owner->code = message->data.result;  // read before the message goes with the removal
                curl_easy_getinfo(done, CURLINFO_RESPONSE_CODE, &owner->status);
                curl_easy_getinfo(done, CURLINFO_HTTP_VERSION, &owner->version);
                curl_multi_remove_handle(engine.multi, done);
                // Every call on a handle stays on the driving thread; the owner only reads results.
                curl_easy_cleanup(done);
                owner->easy = nullptr;
                finished.push_back(owner);
            }
            // Until a socket is ready, curl's next timer or a new request's wake-up.
            if (finished.empty()) curl_multi_poll(engine.multi, nullptr, 0, 1000, nullptr);
            lock.lock();
            for (Transfer* owner : finished) owner->done = true;
            if (!finished.empty()) engine.changed.notify_all();
        }
        // Someone else's requests may still be in the multi handle: one of their threads takes over.
        engine.driving = false;
        engine.changed.notify_all();
    }
}

void HttpClient::sendAsync(std::shared_ptr<HttpClient> client, HttpRequest request,
                           const std::shared_ptr<SerialQueue>& queue, std::function<void(HttpOutcome)> completion) {
    blocking::runThenHop<HttpOutcome>(
        [client = std::move(client), request = std::move(request)] { return client->send(request); }, queue,
        std::move(completion));
}

HttpOutcome httpSend(const HttpRequest& request) {
    HttpClient client;
    return client.send(request);
}

}  // namespace lumetra
