#pragma once
// The host's one way of talking to Apple's push service for the Live Activity: broadcast
// channel creation, a push to one device token (push-to-start) and a broadcast on a channel.
// An own-key client signs its provider token; a relay client hands every request, unsigned,
// to the rendezvous service's push relay.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "LumetraCore/Result.hpp"
#include "LumetraHost/Push/PushHttp.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/P256.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class PushRelay;

// Where one environment's requests go. The published hosts are the defaults; tests aim a
// client at 127.0.0.1.
struct APNsEndpoints {
    std::string apnsHost;
    std::uint16_t apnsPort = 443;
    std::string channelHost;
    std::uint16_t channelPort = 0;

    static APNsEndpoints published(bool sandbox);
};

class APNsClient {
public:
    struct Failure {
        int status = 0;  // 0: no HTTP answer at all
        std::string reason;
        // "410 Unregistered"; the reason alone for status 0.
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };
    using ChannelCompletion = std::function<void(Result<std::string, Failure>)>;
    using PushCompletion = std::function<void(Status<Failure>)>;

    static constexpr double tokenLifetimeSeconds = 2400;

    // Own-key client. Without a key every request fails with "签名失败：no push key".
    APNsClient(std::string bundleID, bool sandbox, std::string keyID, std::string teamID,
               std::optional<P256PrivateKey> key, std::shared_ptr<PushHttpClient> http,
               APNsEndpoints endpoints, Clock& clock = Clock::system());
    // Relay client: keyID "relay", no team, no key.
    APNsClient(std::string bundleID, bool sandbox, std::shared_ptr<const PushRelay> relay,
               APNsEndpoints endpoints);

    void createChannel(ChannelCompletion completion);
    // The token goes into the URL path: anything but hex is refused before a request is made.
    void push(const nlohmann::json& payload, const std::string& deviceToken, bool lowPriority,
              PushCompletion completion);
    void broadcast(const nlohmann::json& payload, const std::string& channelID, bool lowPriority,
                   PushCompletion completion);

    const std::string& bundleID() const { return bundleID_; }
    bool sandbox() const { return sandbox_; }
    const std::string& keyID() const { return keyID_; }
    const std::string& teamID() const { return teamID_; }
    bool isRelay() const { return relay_ != nullptr; }

    // The provider token, cached for 2400 s. Exposed for tests.
    Result<std::string, NetError> providerToken();

    // The forms a value must have before it goes into a path or a header.
    static bool isDeviceToken(std::string_view token);
    static bool isChannelID(std::string_view channelID);
    static bool isBundleID(std::string_view bundleID);

    // The request each operation sends (without authorization), for tests and the relay.
    PushHttpRequest channelRequest() const;
    PushHttpRequest deviceRequest(const nlohmann::json& payload, const std::string& token, bool lowPriority) const;
    PushHttpRequest broadcastRequest(const nlohmann::json& payload, const std::string& channelID, bool lowPriority) const;

    // How an answer becomes a result; static so the relay path and tests share them.
    static Result<PushHttpResponse, Failure> judge(const PushHttpResult& result, int expectedStatus);

private:
    using SendCompletion = std::function<void(Result<PushHttpResponse, Failure>)>;
    void send(PushHttpRequest request, int expectedStatus, SendCompletion completion);
    Result<std::string, NetError> jwtLocked() LUMETRA_REQUIRES(lock_);

    std::string bundleID_;
    bool sandbox_ = true;
    std::string keyID_;
    std::string teamID_;
    std::optional<P256PrivateKey> key_;
    std::shared_ptr<const PushRelay> relay_;
    std::shared_ptr<PushHttpClient> http_;
    APNsEndpoints endpoints_;
    Clock& clock_;
    Mutex lock_;  // token creation and the cache
    struct CachedToken {
        std::string token;
        Clock::TimePoint issuedAt;
    };
    std::optional<CachedToken> cachedJWT_ LUMETRA_GUARDED_BY(lock_);
};


}  // namespace lumetra
