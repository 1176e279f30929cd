#include "LumetraHost/Push/PushRelay.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <mutex>

#include "LumetraCore/Utf8.hpp"
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Files/Files.hpp"

namespace lumetra {

Result<std::shared_ptr<PushRelay>, NetError> PushRelay::make(std::shared_ptr<const SoftwareIdentity> identity,
                                                             const boost::urls::url& rendezvous,
                                                             std::shared_ptr<PushHttpClient> http, Clock& clock) {
    if (!identity) return fail(NetError(NetError::Next::fatal, "no host identity"));
    auto scheme = rendezvous.scheme();
    if (scheme == "http") {
        if (!isLoopbackHost(rendezvous.host())) {
            return fail(NetError(NetError::Next::fatal, "push relay over plain http only on a loopback address"));
        }
    } else if (scheme != "https") {
        return fail(NetError(NetError::Next::fatal, "push relay address is not http(s)"));
    }
    return std::make_shared<PushRelay>(std::move(identity), rendezvous, std::move(http), clock);
}

PushRelay::PushRelay(std::shared_ptr<const SoftwareIdentity> identity, boost::urls::url rendezvous,
                     std::shared_ptr<PushHttpClient> http, Clock& clock)
    : identity_(std::move(identity)),
      hostID_(KeyFingerprint::hostID(identity_->publicKey())),
      rendezvous_(std::move(rendezvous)),
      http_(std::move(http)),
      clock_(clock) {}

std::string PushRelay::endpointURL() const {
    boost::urls::url url = rendezvous_;
    std::string path(url.encoded_path());
    if (path.empty() || path.back() != '/') path += "/";
    path += "v1/apns/" + hostID_;
    url.set_encoded_path(path);
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

std::optional<std::string> PushRelay::relayRequestText(const PushHttpRequest& request) {
    auto parsed = boost::urls::parse_uri(request.url);
    if (!parsed || parsed->host().empty()) return std::nullopt;
    std::string host(parsed->encoded_host());
    if (parsed->has_port()) host += ":" + std::string(parsed->port());
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : request.headers) {
        std::string lower;
        for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == "authorization") continue;
        headers[lower] = utf8::repaired(value);
    }
    std::string path(parsed->encoded_path());
    nlohmann::json object = {
        {"host", host},
        {"path", path},
        {"method", request.method.empty() ? "GET" : request.method},
        {"headers", headers},
        {"body", request.body ? utf8::repaired(*request.body) : ""},
    };
    return object.dump();  // members sorted by key at every level, compact
}

Result<std::string, NetError> PushRelay::envelope(const std::string& requestText) const {
    auto timestamp = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
    std::string nonce = crypto::base64Encode(crypto::randomBytes(16));
    auto digest = crypto::sha256(asBytes(requestText));
    std::string canonical = "lumetra-apns-v1|" + hostID_ + "|" + std::to_string(timestamp) + "|" + nonce + "|" +
                            crypto::base64Encode(digest);
    auto signature = identity_->signRaw(asBytes(canonical));
    if (!signature.ok()) return fail(signature.error());
    nlohmann::json object = {
        {"publicKey", crypto::base64Encode(identity_->publicKey())},
        {"timestamp", timestamp},
        {"nonce", nonce},
        {"signature", crypto::base64Encode(signature.value())},
        {"request", requestText},
    };
    return object.dump();
}

void PushRelay::send(const PushHttpRequest& request, Completion completion) const {
    auto text = relayRequestText(request);
    if (!text) return completion(fail(NetError(NetError::Next::drop, "bad APNs request")));
    auto body = envelope(*text);
    if (!body.ok()) return completion(fail(body.error()));
    PushHttpRequest post;
    post.url = endpointURL();
    post.method = "POST";
    post.setHeader("content-type", "application/json");
    post.body = std::move(body.value());
    post.timeoutSeconds = 20;
    post.http2 = false;
    post.plainLoopback = rendezvous_.scheme() == "http";  // make() let that through for loopback only
    if (!http_) return completion(fail(NetError(NetError::Next::fatal, "no push transport")));
    http_->send(std::move(post), [completion = std::move(completion)](PushHttpResult result) {
        completion(handleReply(result));
    });
}

Result<PushRelay::Reply, NetError> PushRelay::handleReply(const PushHttpResult& result) {
    if (!result.ok()) return fail(NetError(NetError::Next::retry, result.error()));
    auto parsed = nlohmann::json::parse(result->body, nullptr, false);
    if (parsed.is_object()) {
        auto status = parsed.find("status");
        if (status != parsed.end() && status->is_number_integer()) {
            Reply reply;
            reply.status = static_cast<int>(status->get<std::int64_t>());
            auto channel = parsed.find("channelID");
            if (channel != parsed.end() && channel->is_string()) reply.channelID = channel->get<std::string>();
            auto body = parsed.find("body");
            if (body != parsed.end() && body->is_string()) {
                auto inner = nlohmann::json::parse(body->get<std::string>(), nullptr, false);
                if (inner.is_object()) reply.body = std::move(inner);
            }
            return reply;
        }
    }
    std::string text = "push relay answered HTTP " + std::to_string(result->status);
    // The service's own refusals say why in "error" (no APNs key, busy, a refused envelope).
    if (parsed.is_object()) {
        auto reason = parsed.find("error");
        if (reason != parsed.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty()) {
            constexpr std::size_t longest = 200;  // a status row, not a page
            text += ": " + utf8::repaired(std::string_view(reason->get_ref<const std::string&>()).substr(0, longest));
        }
    }
    return fail(NetError(NetError::Next::retry, text));
}

Result<std::shared_ptr<const SoftwareIdentity>, NetError> PushRelay::loadIdentity(const std::filesystem::path& file,
                                                                                const std::string& commonName) {
    // The server's rendezvous agent and the push set-up both load this at start; on a first start
    // they must not make two keys. A mutex covers this process, a lock file the others.
    static Mutex lock;
    LockGuard guard(lock);
    (void)files::createFolders(file.parent_path());
    std::string lockPath = file.string() + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    auto result = SoftwareIdentity::loadOrCreate(file, commonName);
    if (fd >= 0) ::close(fd);  // releases the lock
    return result;
}

Result<std::shared_ptr<const SoftwareIdentity>, NetError> PushRelay::loadIdentity() {
    return loadIdentity(HostConfig::dataFolder() / "host-identity.json", computerName().value_or(fallbackComputerName));
}

}  // namespace lumetra
