// The rendezvous service's push forwarding: only the push service's hosts, paths and "apns-"
// headers pass; what passes reaches the stand-in with the service's own verified token.
#include <gtest/gtest.h>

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

TEST(PushForwarder, RefusesAnythingButThePushServiceAndForwardsTheRest) {
    TempDir dir("lmpush-rv");
    auto certs = TestCertificates::make(dir.path(), {"api.sandbox.push.apple.com", "api-manage-broadcast.sandbox.push.apple.com"});
    auto key = TeamKey::make(dir.path(), "RVKEY00001");
    ASSERT_TRUE(certs.ok && key.ok);
    PushStandIn standIn(dir / "apns", certs, key, {"RVTEAM0001", "RVKEY00001", "com.orbelvane.lumetra.client"});
    ASSERT_GT(standIn.port(), 0);

    std::string error;
    EXPECT_FALSE(PushForwarder::make({}, error));
    EXPECT_TRUE(error.empty());
    writeText(dir / "junk.p8", "junk");
    EXPECT_FALSE(PushForwarder::make({(dir / "junk.p8").string()}, error));
    EXPECT_FALSE(error.empty());
    error.clear();
    auto forwarder = PushForwarder::make({key.p8.string(), "RVKEY00001", "RVTEAM0001",
                                          "127.0.0.1:" + std::to_string(standIn.port()), certs.ca.string()},
                                         error);
    ASSERT_TRUE(forwarder) << error;

    for (auto bad : {relayRequest("evil.example.invalid", "/3/device/ab"), relayRequest("api.sandbox.push.apple.com:8443", "/3/device/ab"),
                     relayRequest("127.0.0.1", "/3/device/ab"), relayRequest("api.sandbox.push.apple.com", "/admin"),
                     relayRequest("api.sandbox.push.apple.com", "/3/device/../../x"),
                     relayRequest("api.sandbox.push.apple.com", "/3/device/ab?x=1"),
                     relayRequest("api.sandbox.push.apple.com", "/3/device/ab", json::object(), "GET"), std::string("[]")}) {
        auto outcome = forwarder->forward(bad);
        ASSERT_TRUE(std::holds_alternative<PushForwarder::Refusal>(outcome)) << bad;
        EXPECT_FALSE(std::get<PushForwarder::Refusal>(outcome).upstream);
    }
    EXPECT_TRUE(standIn.requests().empty());

    auto pushed = forwarder->forward(relayRequest("api.sandbox.push.apple.com", "/3/device/abcd",
                                                  {{"apns-topic", "com.orbelvane.lumetra.client.push-type.liveactivity"},
                                                   {"apns-push-type", "liveactivity"}, {"apns-priority", "10"},
                                                   {"x-other", "dropped"}, {"apns-evil", "a\r\nb: c"}}));
    ASSERT_TRUE(std::holds_alternative<PushForwarder::Answer>(pushed));
    EXPECT_EQ(std::get<PushForwarder::Answer>(pushed).status, 200);
    auto channel = forwarder->forward(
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
    auto silent = PushForwarder::make({key.p8.string(), "RVKEY00001", "RVTEAM0001", "127.0.0.1:1", certs.ca.string()}, error);
    auto none = silent->forward(relayRequest("api.sandbox.push.apple.com", "/3/device/abcd"));
    ASSERT_TRUE(std::holds_alternative<PushForwarder::Refusal>(none));
    EXPECT_TRUE(std::get<PushForwarder::Refusal>(none).upstream);
}

}  // namespace
