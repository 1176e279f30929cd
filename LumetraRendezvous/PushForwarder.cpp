#include "LumetraRendezvous/PushForwarder.hpp"

#include <curl/curl.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <nlohmann/json.hpp>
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

struct Exchange {
    std::string body;
    std::optional<std::string> channelID;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->body.size() + size * count > 65536) return 0;
    ex->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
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
    : settings_(std::move(settings)), key_(std::move(key)) {}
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

std::variant<PushForwarder::Answer, PushForwarder::Refusal> PushForwarder::forward(const std::string& requestText) {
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

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers->items()) {
        if (!name.starts_with("apns-") || !value.is_string() || !headerSafe(name) || !headerSafe(value.get<std::string>())) continue;
        list = curl_slist_append(list, (name + ": " + value.get<std::string>()).c_str());
    }
    list = curl_slist_append(list, ("authorization: bearer " + *token).c_str());
    list = curl_slist_append(list, "Content-Type:");  // the push service wants none
    curl_slist* connectTo = nullptr;
    if (!settings_.connectTo.empty()) connectTo = curl_slist_append(nullptr, ("::" + settings_.connectTo).c_str());

    Exchange ex;
    CURL* easy = curl_easy_init();
    std::string url = "https://" + *host + *path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    if (connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    if (!settings_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
    CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);
    curl_slist_free_all(connectTo);
    if (code != CURLE_OK) return Refusal{std::string("the push service gave no answer: ") + curl_easy_strerror(code), true};
    return Answer{static_cast<int>(status), ex.body, ex.channelID};
}

}  // namespace rendezvous
