#include "LumetraRendezvous/PushForwarder.hpp"

#include <curl/curl.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "LumetraRendezvous/ServiceChecks.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace rendezvous {

using json = nlohmann::json;

struct PushForwarder::Key {
    EVP_PKEY* key = nullptr;
    lumetra::Mutex lock;  // the token cache
    std::string token LUMETRA_GUARDED_BY(lock);
    std::chrono::steady_clock::time_point issuedAt LUMETRA_GUARDED_BY(lock);
    ~Key() { EVP_PKEY_free(key); }
};

namespace {

std::string base64url(std::string_view bytes) {
    std::string text = base64(bytes);
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// The push service's own hosts, with the ports each may name.
bool allowedHost(const std::string& host) {
    static const char* hosts[] = {"api.push.apple.com", "api.sandbox.push.apple.com", "api.push.apple.com:443",
                                  "api.sandbox.push.apple.com:443", "api-manage-broadcast.push.apple.com:2196",
                                  "api-manage-broadcast.sandbox.push.apple.com:2195"};
    for (const char* h : hosts)
        if (host == h) return true;
    return false;
}

bool allowedPath(const std::string& path) {
    if (!path.starts_with("/3/device/") && !path.starts_with("/4/broadcasts/apps/") && !path.starts_with("/1/apps/"))
        return false;
    if (path.size() > 600 || path.find("..") != std::string::npos) return false;
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool headerSafe(const std::string& text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return !text.empty() && text.size() < 512;
}

}  // namespace

// One request on its way: its curl handle and what it keeps alive until the answer.
struct PushForwarder::Transfer {
    std::string hostID;
    PushForwarder::Done done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
    std::string body;
    std::optional<std::string> channelID;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(connectTo);
    }
};

namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<PushForwarder::Transfer*>(user);
    if (ex->body.size() + size * count > 65536) return 0;
    ex->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<PushForwarder::Transfer*>(user);
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "apns-channel-id") {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
            ex->channelID = value;
        }
    }
    return size * count;
}

}  // namespace

// The forwarder's thread and what it shares with the callers of forward().
struct PushForwarder::Transfers {
    CURLM* multi = curl_multi_init();
    lumetra::Mutex lock;
    std::vector<std::unique_ptr<Transfer>> incoming LUMETRA_GUARDED_BY(lock);
    std::unordered_map<std::string, size_t> perHost LUMETRA_GUARDED_BY(lock);
    size_t held LUMETRA_GUARDED_BY(lock) = 0;
    bool stopping LUMETRA_GUARDED_BY(lock) = false;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;  // the thread's own
    std::thread thread;

    Transfers() {
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        thread = std::thread([this] { run(); });
    }
    ~Transfers() {
        {
            lumetra::LockGuard guard(lock);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        for (auto& [easy, transfer] : running) curl_multi_remove_handle(multi, easy);
        running.clear();
        curl_multi_cleanup(multi);
    }

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            {
                lumetra::LockGuard guard(lock);
                if (stopping) return;
                fresh.swap(incoming);
            }
            for (auto& transfer : fresh) {
                CURL* easy = transfer->easy;
                if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                    finish(std::move(transfer), CURLE_FAILED_INIT);
                    continue;
                }
                running.emplace(easy, std::move(transfer));
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                CURLcode code = message->data.result;
                auto it = running.find(easy);
                if (it == running.end()) continue;
                auto transfer = std::move(it->second);
                running.erase(it);
                curl_multi_remove_handle(multi, easy);
                finish(std::move(transfer), code);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    void finish(std::unique_ptr<Transfer> transfer, CURLcode code) {
        Outcome outcome;
        if (code != CURLE_OK) {
            outcome = Refusal{std::string("the push service gave no answer: ") + curl_easy_strerror(code), true};
        } else {
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            outcome = Answer{static_cast<int>(status), std::move(transfer->body), std::move(transfer->channelID)};
        }
        release(transfer->hostID);
        Done done = std::move(transfer->done);
        transfer.reset();
        done(std::move(outcome));
    }

    void release(const std::string& hostID) {
        lumetra::LockGuard guard(lock);
        --held;
        if (auto it = perHost.find(hostID); it != perHost.end() && --it->second == 0) perHost.erase(it);
    }
};

std::unique_ptr<PushForwarder> PushForwarder::make(const PushSettings& settings, std::string& error) {
    if (settings.keyFile.empty()) return nullptr;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    FILE* file = std::fopen(settings.keyFile.c_str(), "r");
    if (!file) {
        error = "cannot read the push key " + settings.keyFile;
        return nullptr;
    }
    auto key = std::make_unique<Key>();
    key->key = PEM_read_PrivateKey(file, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    std::fclose(file);
    if (!key->key || EVP_PKEY_get_base_id(key->key) != EVP_PKEY_EC || EVP_PKEY_get_bits(key->key) != 256) {
        error = "the push key " + settings.keyFile + " is not a P-256 private key";
        return nullptr;
    }
    return std::unique_ptr<PushForwarder>(new PushForwarder(settings, std::move(key)));
}

PushForwarder::PushForwarder(PushSettings settings, std::unique_ptr<Key> key)
    : settings_(std::move(settings)), key_(std::move(key)), transfers_(std::make_unique<Transfers>()) {}
PushForwarder::~PushForwarder() = default;

std::optional<std::string> PushForwarder::providerToken(std::string& error) {
    lumetra::LockGuard guard(key_->lock);
    auto now = std::chrono::steady_clock::now();
    if (!key_->token.empty() && now - key_->issuedAt < std::chrono::minutes(40)) return key_->token;
    auto iat = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string input = base64url(json{{"alg", "ES256"}, {"kid", settings_.keyID}}.dump()) + "." +
                        base64url(json{{"iss", settings_.teamID}, {"iat", iat}}.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> der(80);
    size_t length = der.size();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->key) == 1 &&
              EVP_DigestSign(ctx, der.data(), &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        error = "signing failed";
        return std::nullopt;
    }
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    if (!sig) {
        error = "signing failed";
        return std::nullopt;
    }
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    key_->token = input + "." + base64url(raw);
    key_->issuedAt = now;
    return key_->token;
}

PushForwarder::Taken PushForwarder::forward(const std::string& hostID, const std::string& requestText, Done done) {
    Transfers& transfers = *transfers_;
    {
        lumetra::LockGuard guard(transfers.lock);
        if (transfers.held >= settings_.queueLimit) return Taken::full;
        size_t& mine = transfers.perHost[hostID];
        if (mine >= settings_.hostLimit) return Taken::hostBusy;
        ++mine;
        ++transfers.held;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->hostID = hostID;
    transfer->done = std::move(done);
    if (auto refusal = prepare(requestText, *transfer)) {
        transfers.release(hostID);
        Done refused = std::move(transfer->done);
        transfer.reset();
        refused(std::move(*refusal));
        return Taken::yes;
    }
    {
        lumetra::LockGuard guard(transfers.lock);
        transfers.incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(transfers.multi);
    return Taken::yes;
}

std::optional<PushForwarder::Refusal> PushForwarder::prepare(const std::string& requestText, Transfer& transfer) {
    auto request = json::parse(requestText, nullptr, false);
    if (!request.is_object()) return Refusal{"the request is not a JSON object"};
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = request.find(key);
        if (it == request.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto host = text("host"), path = text("path"), method = text("method"), body = text("body");
    auto headers = request.find("headers");
    if (!host || !path || !method || !body || headers == request.end() || !headers->is_object())
        return Refusal{"the request lacks a member or has one of the wrong type"};
    if (!allowedHost(*host)) return Refusal{"not a push service host: " + *host};
    if (!allowedPath(*path)) return Refusal{"not a push service path"};
    if (*method != "POST") return Refusal{"only POST is relayed"};

    std::string error;
    auto token = providerToken(error);
    if (!token) return Refusal{error, true};

    for (const auto& [name, value] : headers->items()) {
        if (!name.starts_with("apns-") || !value.is_string() || !headerSafe(name) || !headerSafe(value.get<std::string>())) continue;
        transfer.headers = curl_slist_append(transfer.headers, (name + ": " + value.get<std::string>()).c_str());
    }
    transfer.headers = curl_slist_append(transfer.headers, ("authorization: bearer " + *token).c_str());
    transfer.headers = curl_slist_append(transfer.headers, "Content-Type:");  // the push service wants none
    if (!settings_.connectTo.empty()) transfer.connectTo = curl_slist_append(nullptr, ("::" + settings_.connectTo).c_str());

    CURL* easy = transfer.easy = curl_easy_init();
    if (!easy) return Refusal{"cannot make a request", true};
    std::string url = "https://" + *host + *path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Requests wait for the one connection to come up and share it rather than each opening its own.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    if (transfer.connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.connectTo);
    if (!settings_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
    return std::nullopt;
}

}  // namespace rendezvous
