// The rendezvous service's push forwarding: only the push service's hosts, paths and "apns-"
// headers pass; what passes reaches the stand-in with the service's own verified token; requests
// travel side by side, and what is held at once is bounded in all and per host ID.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "LumetraRendezvous/PushForwarder.hpp"
#include "support/PushStandIn.hpp"
#include "support/TempDir.hpp"

using namespace lumetra::test;
using rendezvous::PushForwarder;
using json = nlohmann::json;

namespace {

std::string relayRequest(const std::string& host, const std::string& path, json headers = json::object(),
                         const std::string& method = "POST") {
    return json{{"host", host}, {"path", path}, {"method", method}, {"headers", headers}, {"body", R"({"aps":{}})"}}.dump();
}

std::string devicePush(const std::string& token) {
    return relayRequest("api.sandbox.push.apple.com", "/3/device/" + token,
                        {{"apns-topic", "com.orbelvane.lumetra.client.push-type.liveactivity"},
                         {"apns-push-type", "liveactivity"}, {"apns-priority", "10"}});
}

// One forward whose outcome the test can wait for.
struct Pending {
    PushForwarder::Taken taken;
    std::shared_future<PushForwarder::Outcome> outcome;

    bool answered(std::chrono::seconds within) const {
        return outcome.wait_for(within) == std::future_status::ready;
    }
};

Pending send(PushForwarder& forwarder, const std::string& hostID, const std::string& request) {
    auto promise = std::make_shared<std::promise<PushForwarder::Outcome>>();
    Pending pending{{}, promise->get_future().share()};
    pending.taken = forwarder.forward(hostID, request, [promise](PushForwarder::Outcome outcome) { promise->set_value(std::move(outcome)); });
    return pending;
}

PushForwarder::Outcome forwardNow(PushForwarder& forwarder, const std::string& request) {
    auto pending = send(forwarder, "aaaaaaaaaaaaaaaaaaaaaaaaaa", request);
    EXPECT_EQ(pending.taken, PushForwarder::Taken::yes);
    EXPECT_TRUE(pending.answered(std::chrono::seconds(30)));
    return pending.outcome.get();
}

struct Fixture {
    TempDir dir{"lmpush-rv"};
    TestCertificates certs = TestCertificates::make(dir.path(), {"api.sandbox.push.apple.com", "api-manage-broadcast.sandbox.push.apple.com"});
    TeamKey key = TeamKey::make(dir.path(), "RVKEY00001");
    std::unique_ptr<PushStandIn> standIn;

    Fixture() {
        if (certs.ok && key.ok)
            standIn = std::make_unique<PushStandIn>(dir / "apns", certs, key, PushStandIn::Options{"RVTEAM0001", "RVKEY00001", "com.orbelvane.lumetra.client"});
    }
    bool ok() const { return standIn && standIn->port() > 0; }
    rendezvous::PushSettings settings(const std::string& connectTo = "") const {
        rendezvous::PushSettings s{key.p8.string(), "RVKEY00001", "RVTEAM0001", connectTo, certs.ca.string()};
        if (connectTo.empty()) s.connectTo = "127.0.0.1:" + std::to_string(standIn->port());
        return s;
    }
};

TEST(PushForwarder, RefusesAnythingButThePushServiceAndForwardsTheRest) {
    Fixture f;
    ASSERT_TRUE(f.ok());
    auto& dir = f.dir;
    auto& key = f.key;
    auto& standIn = *f.standIn;

    std::string error;
    EXPECT_FALSE(PushForwarder::make({}, error));
    EXPECT_TRUE(error.empty());
    writeText(dir / "junk.p8", "junk");
    EXPECT_FALSE(PushForwarder::make({(dir / "junk.p8").string()}, error));
    EXPECT_FALSE(error.empty());
    error.clear();
    auto forwarder = PushForwarder::make(f.settings(), error);
    ASSERT_TRUE(forwarder) << error;

    for (auto bad : {relayRequest("evil.example.invalid", "/3/device/ab"), relayRequest("api.sandbox.push.apple.com:8443", "/3/device/ab"),
                     relayRequest("127.0.0.1", "/3/device/ab"), relayRequest("api.sandbox.push.apple.com", "/admin"),
                     relayRequest("api.sandbox.push.apple.com", "/3/device/../../x"),
                     relayRequest("api.sandbox.push.apple.com", "/3/device/ab?x=1"),
                     relayRequest("api.sandbox.push.apple.com", "/3/device/ab", json::object(), "GET"), std::string("[]")}) {
        auto outcome = forwardNow(*forwarder, bad);
        ASSERT_TRUE(std::holds_alternative<PushForwarder::Refusal>(outcome)) << bad;
        EXPECT_FALSE(std::get<PushForwarder::Refusal>(outcome).upstream);
    }
    EXPECT_TRUE(standIn.requests().empty());

    auto pushed = forwardNow(*forwarder, relayRequest("api.sandbox.push.apple.com", "/3/device/abcd",
                                                  {{"apns-topic", "com.orbelvane.lumetra.client.push-type.liveactivity"},
                                                   {"apns-push-type", "liveactivity"}, {"apns-priority", "10"},
                                                   {"x-other", "dropped"}, {"apns-evil", "a\r\nb: c"}}));
    ASSERT_TRUE(std::holds_alternative<PushForwarder::Answer>(pushed));
    EXPECT_EQ(std::get<PushForwarder::Answer>(pushed).status, 200);
    auto channel = forwardNow(*forwarder,
        json{{"host", "api-manage-broadcast.sandbox.push.apple.com:2195"}, {"path", "/1/apps/com.orbelvane.lumetra.client/channels"},
             {"method", "POST"}, {"headers", json::object()}, {"body", R"({"message-storage-policy":0,"push-type":"LiveActivity"})"}}
            .dump());
    ASSERT_TRUE(std::holds_alternative<PushForwarder::Answer>(channel));
    EXPECT_EQ(std::get<PushForwarder::Answer>(channel).status, 201);
    EXPECT_TRUE(std::get<PushForwarder::Answer>(channel).channelID);
    auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (auto& r : requests) EXPECT_TRUE(r["problems"].empty()) << r.dump();
    EXPECT_FALSE(requests[0]["headers"].contains("x-other"));
    EXPECT_FALSE(requests[0]["headers"].contains("apns-evil"));
    EXPECT_FALSE(requests[0]["headers"].contains("content-type"));
    EXPECT_EQ(requests[0]["httpVersion"], "2.0");
    EXPECT_TRUE(opensslVerifiesJWT(requests[0]["token"], key.publicPEM, dir.path()));
    // One token for both.
    EXPECT_EQ(requests[0]["token"], requests[1]["token"]);

    // No answer from the push service is told apart from a refusal.
    auto silent = PushForwarder::make(f.settings("127.0.0.1:1"), error);
    auto none = forwardNow(*silent, relayRequest("api.sandbox.push.apple.com", "/3/device/abcd"));
    ASSERT_TRUE(std::holds_alternative<PushForwarder::Refusal>(none));
    EXPECT_TRUE(std::get<PushForwarder::Refusal>(none).upstream);
}

TEST(PushForwarder, AStalledRequestHoldsBackNoOtherAndTheLimitsHold) {
    Fixture f;
    ASSERT_TRUE(f.ok());
    f.standIn->plan(json::array({{{"id", "stall"}, {"match", "/3/device/dead"}, {"status", 200}, {"hold", "never"}},
                                 {{"id", "slow"}, {"match", "/3/device/51"}, {"status", 200}, {"hold", "slow"}}}));
    auto settings = f.settings();
    settings.queueLimit = 5;
    settings.hostLimit = 2;
    std::string error;
    auto forwarder = PushForwarder::make(settings, error);
    ASSERT_TRUE(forwarder) << error;
    const std::string flooder(26, 'a'), other(26, 'b'), third(26, 'c'), fourth(26, 'd');
    using Taken = PushForwarder::Taken;

    // The flooder's two stall at the push service; a third is refused before it is sent.
    auto stalled1 = send(*forwarder, flooder, devicePush("dead01"));
    auto stalled2 = send(*forwarder, flooder, devicePush("dead02"));
    ASSERT_EQ(stalled1.taken, Taken::yes);
    ASSERT_EQ(stalled2.taken, Taken::yes);
    ASSERT_TRUE(f.standIn->waitForRequests(2));
    EXPECT_EQ(send(*forwarder, flooder, devicePush("dead03")).taken, Taken::hostBusy);
    // A request refused before sending holds nothing.
    auto refused = send(*forwarder, other, relayRequest("evil.example.invalid", "/3/device/ab"));
    EXPECT_EQ(refused.taken, Taken::yes);
    ASSERT_TRUE(refused.answered(std::chrono::seconds(0)));

    // Another host's push goes through while the flooder's still stall.
    auto through = send(*forwarder, other, devicePush("b0b0"));
    ASSERT_EQ(through.taken, Taken::yes);
    ASSERT_TRUE(through.answered(std::chrono::seconds(15)));
    ASSERT_TRUE(std::holds_alternative<PushForwarder::Answer>(through.outcome.get()));
    EXPECT_EQ(std::get<PushForwarder::Answer>(through.outcome.get()).status, 200);
    EXPECT_FALSE(stalled1.answered(std::chrono::seconds(0)));

    // Two held ones of a third host and one of a fourth fill the forwarder: five held.
    auto slow1 = send(*forwarder, third, devicePush("5101"));
    auto slow2 = send(*forwarder, third, devicePush("5102"));
    auto slow3 = send(*forwarder, fourth, devicePush("5103"));
    ASSERT_EQ(slow1.taken, Taken::yes);
    ASSERT_EQ(slow2.taken, Taken::yes);
    ASSERT_EQ(slow3.taken, Taken::yes);
    EXPECT_EQ(send(*forwarder, fourth, devicePush("5104")).taken, Taken::full);
    EXPECT_EQ(send(*forwarder, std::string(26, 'e'), devicePush("b0b1")).taken, Taken::full);

    // Once answered they make room again, for the host and in all.
    ASSERT_TRUE(f.standIn->waitForRequests(6));
    f.standIn->release("slow");
    for (auto* slow : {&slow1, &slow2, &slow3}) ASSERT_TRUE(slow->answered(std::chrono::seconds(15)));
    auto again = send(*forwarder, third, devicePush("b0b2"));
    EXPECT_EQ(again.taken, Taken::yes);
    EXPECT_TRUE(again.answered(std::chrono::seconds(15)));
    // The flooder's stalled requests are still in flight as the forwarder goes: dropped, not waited for.
    EXPECT_FALSE(stalled2.answered(std::chrono::seconds(0)));
}

}  // namespace
