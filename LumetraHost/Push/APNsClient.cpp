#include "LumetraHost/Push/APNsClient.hpp"

#include <nlohmann/json.hpp>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraHost/Push/PushRelay.hpp"

namespace lumetra {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string reasonOf(std::string_view body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("reason");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
}

std::string priority(bool lowPriority) { return lowPriority ? "5" : "10"; }

}  // namespace

APNsEndpoints APNsEndpoints::published(bool sandbox) {
    if (sandbox) return {"api.sandbox.push.apple.com", 443, "api-manage-broadcast.sandbox.push.apple.com", 2195};
    return {"api.push.apple.com", 443, "api-manage-broadcast.push.apple.com", 2196};
}

std::string APNsClient::Failure::description() const {
    if (status == 0) return reason;
    return std::to_string(status) + " " + reason;
}

APNsClient::APNsClient(std::string bundleID, bool sandbox, std::string keyID, std::string teamID,
                       std::optional<P256PrivateKey> key, std::shared_ptr<PushHttpClient> http,
                       APNsEndpoints endpoints, Clock& clock)
    : bundleID_(std::move(bundleID)),
      sandbox_(sandbox),
      keyID_(std::move(keyID)),
      teamID_(std::move(teamID)),
      key_(std::move(key)),
      http_(std::move(http)),
      endpoints_(std::move(endpoints)),
      clock_(clock) {}

APNsClient::APNsClient(std::string bundleID, bool sandbox, std::shared_ptr<const PushRelay> relay,
                       APNsEndpoints endpoints)
    : bundleID_(std::move(bundleID)),
      sandbox_(sandbox),
      keyID_("relay"),
      relay_(std::move(relay)),
      endpoints_(std::move(endpoints)),
      clock_(Clock::system()) {}

bool APNsClient::isDeviceToken(std::string_view token) {
    // Push-to-start tokens are longer than the 32-byte device tokens; 400 hex digits is ample.
    if (token.empty() || token.size() > 400 || token.size() % 2 != 0) return false;
    for (char c : token)
        if (!isHexDigit(c)) return false;
    return true;
}

bool APNsClient::isChannelID(std::string_view channelID) {
    // Channel ids are base64 text.
    if (channelID.empty() || channelID.size() > 256) return false;
    for (char c : channelID) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool APNsClient::isBundleID(std::string_view bundleID) {
    if (bundleID.empty() || bundleID.size() > 155 || bundleID.front() == '.') return false;
    for (char c : bundleID) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

PushHttpRequest APNsClient::channelRequest() const {
    PushHttpRequest request;
    request.url = "https://" + endpoints_.channelHost + ":" + std::to_string(endpoints_.channelPort) + "/1/apps/" +
                  bundleID_ + "/channels";
    request.body = nlohmann::json{{"message-storage-policy", 0}, {"push-type", "LiveActivity"}}.dump();
    return request;
}

static std::string apnsBase(const APNsEndpoints& endpoints) {
    std::string url = "https://" + endpoints.apnsHost;
    if (endpoints.apnsPort != 443) url += ":" + std::to_string(endpoints.apnsPort);
    return url;
}

static std::optional<std::string> payloadText(const nlohmann::json& payload) {
    try {
        return payload.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // sent without a body all the same
    }
}

PushHttpRequest APNsClient::deviceRequest(const nlohmann::json& payload, const std::string& token,
                                          bool lowPriority) const {
    PushHttpRequest request;
    request.url = apnsBase(endpoints_) + "/3/device/" + token;
    request.setHeader("apns-topic", bundleID_ + ".push-type.liveactivity");
    request.setHeader("apns-push-type", "liveactivity");
    request.setHeader("apns-priority", priority(lowPriority));
    request.body = payloadText(payload);
    return request;
}

PushHttpRequest APNsClient::broadcastRequest(const nlohmann::json& payload, const std::string& channelID,
                                             bool lowPriority) const {
    PushHttpRequest request;
    request.url = apnsBase(endpoints_) + "/4/broadcasts/apps/" + bundleID_;
    request.setHeader("apns-channel-id", channelID);
    request.setHeader("apns-expiration", "0");
    request.setHeader("apns-push-type", "liveactivity");
    request.setHeader("apns-priority", priority(lowPriority));
    request.body = payloadText(payload);
    return request;
}

void APNsClient::createChannel(ChannelCompletion completion) {
    if (!isBundleID(bundleID_)) return completion(fail(Failure{0, "bad bundle id"}));
    send(channelRequest(), 201, [completion = std::move(completion)](Result<PushHttpResponse, Failure> result) {
        if (!result.ok()) return completion(fail(result.error()));
        auto channel = result->header("apns-channel-id");
        if (!channel || channel->empty()) return completion(fail(Failure{result->status, "no apns-channel-id in the reply"}));
        completion(*channel);
    });
}

void APNsClient::push(const nlohmann::json& payload, const std::string& deviceToken, bool lowPriority,
                      PushCompletion completion) {
    if (!isBundleID(bundleID_)) return completion(fail(Failure{0, "bad bundle id"}));
    if (!isDeviceToken(deviceToken)) return completion(fail(Failure{0, "bad device token"}));
    send(deviceRequest(payload, deviceToken, lowPriority), 200,
         [completion = std::move(completion)](Result<PushHttpResponse, Failure> result) {
             if (!result.ok()) return completion(fail(result.error()));
             completion({});
         });
}

void APNsClient::broadcast(const nlohmann::json& payload, const std::string& channelID, bool lowPriority,
                           PushCompletion completion) {
    if (!isBundleID(bundleID_)) return completion(fail(Failure{0, "bad bundle id"}));
    if (!isChannelID(channelID)) return completion(fail(Failure{0, "bad channel id"}));
    send(broadcastRequest(payload, channelID, lowPriority), 200,
         [completion = std::move(completion)](Result<PushHttpResponse, Failure> result) {
             if (!result.ok()) return completion(fail(result.error()));
             completion({});
         });
}

Result<PushHttpResponse, APNsClient::Failure> APNsClient::judge(const PushHttpResult& result, int expectedStatus) {
    if (!result.ok()) return fail(Failure{0, result.error()});
    if (result->status <= 0) return fail(Failure{0, "no response"});
    if (result->status != expectedStatus) return fail(Failure{result->status, reasonOf(result->body)});
    return result.value();
}

void APNsClient::send(PushHttpRequest request, int expectedStatus, SendCompletion completion) {
    request.timeoutSeconds = 20;
    if (relay_) {
        relay_->send(request, [expectedStatus, completion = std::move(completion)](Result<PushRelay::Reply, NetError> reply) {
            if (!reply.ok()) return completion(fail(Failure{0, "推送服务：" + reply.error().description}));
            PushHttpResponse response;
            response.status = reply->status;
            if (reply->channelID) response.headers.emplace_back("apns-channel-id", *reply->channelID);
            if (reply->status != expectedStatus) {
                std::string reason;
                auto it = reply->body.find("reason");
                if (it != reply->body.end() && it->is_string()) reason = it->get<std::string>();
                return completion(fail(Failure{reply->status, reason}));
            }
            completion(std::move(response));
        });
        return;
    }
    Result<std::string, NetError> token = [&] {
        LockGuard guard(lock_);
        return jwtLocked();
    }();
    if (!token.ok()) return completion(fail(Failure{0, "签名失败：" + token.error().description}));
    request.setHeader("authorization", "bearer " + token.value());
    if (!http_) return completion(fail(Failure{0, "no push transport"}));
    http_->send(std::move(request), [expectedStatus, completion = std::move(completion)](PushHttpResult result) {
        completion(judge(result, expectedStatus));
    });
}

Result<std::string, NetError> APNsClient::providerToken() {
    LockGuard guard(lock_);
    return jwtLocked();
}

Result<std::string, NetError> APNsClient::jwtLocked() {
    auto now = clock_.now();
    if (cachedJWT_ && now - cachedJWT_->issuedAt < std::chrono::duration<double>(tokenLifetimeSeconds))
        return cachedJWT_->token;
    if (!key_) return fail(NetError(NetError::Next::fatal, "no push key"));
    auto issuedAt = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
    std::string header = nlohmann::json{{"alg", "ES256"}, {"kid", keyID_}}.dump();
    std::string claims = nlohmann::json{{"iss", teamID_}, {"iat", issuedAt}}.dump();
    std::string input = base64URLEncodedString(asBytes(header)) + "." + base64URLEncodedString(asBytes(claims));
    auto signature = key_->signatureRaw(asBytes(input));
    if (!signature.ok()) return fail(signature.error());
    std::string token = input + "." + base64URLEncodedString(signature.value());
    cachedJWT_ = CachedToken{token, now};
    return token;
}

}  // namespace lumetra
