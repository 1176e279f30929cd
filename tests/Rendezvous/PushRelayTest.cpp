// The service's push relay as it is used: nonces held exactly as long as a replay could pass
// (on a manual clock). Envelopes are signed by the host's own relay code.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "LumetraHost/Push/PushRelay.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "LumetraRendezvous/Hub.hpp"
#include "LumetraRendezvous/ServiceChecks.hpp"
#include "Platform/Dispatch/Clock.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::shared_ptr<const SoftwareIdentity> newIdentity() {
    return *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Mac");
}

PushHttpRequest devicePush(const std::string& token) {
    PushHttpRequest push;
    push.url = "https://api.sandbox.push.apple.com/3/device/" + token;
    push.headers = {{"apns-topic", "com.orbelvane.lumetra.client.push-type.liveactivity"},
                    {"apns-push-type", "liveactivity"},
                    {"apns-priority", "10"}};
    push.body = R"({"aps":{}})";
    return push;
}

// A host as the relay sees it: its ID and envelopes signed now (by `clock`) with fresh nonces.
struct Sender {
    explicit Sender(Clock& clock = Clock::system())
        : relay(newIdentity(), boost::urls::url(boost::urls::parse_uri("http://127.0.0.1:1").value()), nullptr, clock) {}
    std::string envelope(const std::string& token) const {
        auto text = PushRelay::relayRequestText(devicePush(token));
        auto signedText = relay.envelope(*text);
        EXPECT_TRUE(signedText) << signedText.error();
        return signedText ? *signedText : "";
    }
    const std::string& hostID() const { return relay.hostID(); }
    PushRelay relay;
};

TEST(PushNonces, AReplayIsRefusedAsLongAsItsTimeCouldPass) {
    ManualClock signer;
    const std::int64_t t0 = 1'800'000'000;
    std::int64_t now = t0;
    rendezvous::ServiceLog log;
    rendezvous::Hub hub(log, {}, [&] { return now; });
    Sender host(signer);

    // Signed as late as the window lets it pass at t0.
    signer.setWall(Clock::WallTime(std::chrono::seconds(t0 + 120)));
    std::string late = host.envelope("abcd");
    EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), late), std::nullopt);
    struct Replay {
        std::int64_t at;
        const char* refusal;
    };
    for (auto [at, refusal] : {Replay{t0, "the nonce was used before"}, Replay{t0 + 239, "the nonce was used before"},
                               Replay{t0 + 240, "the nonce was used before"}, Replay{t0 + 241, "the envelope's time is off"}}) {
        now = at;
        EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), late), std::optional<std::string>(refusal)) << "at t0+" << at - t0;
    }

    // A clock set back by less than the memory still knows the nonces seen before.
    now = t0 + 1000;
    signer.setWall(Clock::WallTime(std::chrono::seconds(now)));
    std::string fresh = host.envelope("abce");
    EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), fresh), std::nullopt);
    now -= 100;
    EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), fresh), std::optional<std::string>("the nonce was used before"));
}

TEST(PushNonces, WhatIsKeptIsWhatCouldStillBeReplayed) {
    rendezvous::NonceMemory memory(240);
    // One a second for an hour: no more than the last 241 seconds' are kept.
    for (std::int64_t t = 0; t < 3600; ++t) ASSERT_TRUE(memory.use("n" + std::to_string(t), t));
    EXPECT_LE(memory.size(), 241u);
    EXPECT_FALSE(memory.use("n3359", 3599));
    EXPECT_TRUE(memory.use("n3358", 3599));
    // The clock set back a day: nonces seen "tomorrow" cannot come back with a passing time and go.
    const std::int64_t back = 3600 - 86400;
    EXPECT_TRUE(memory.use("after", back));
    EXPECT_EQ(memory.size(), 1u);
    EXPECT_FALSE(memory.use("after", back + 240));
}

}  // namespace
