// The push client and the relay against the Node stand-in of the push service over real TLS and
// HTTP/2 on 127.0.0.1, with a key made by openssl.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "LumetraHost/Push/APNsClient.hpp"
#include "LumetraHost/Push/PushKey.hpp"
#include "LumetraHost/Push/PushRelay.hpp"
#include "LumetraCore/Base64URL.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "support/PushStandIn.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string teamID = "TEAM123456";
const std::string keyID = "KEY1234567";
const std::string bundle = "com.orbelvane.lumetra.client";
const std::string token = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

Result<std::string, APNsClient::Failure> createChannel(APNsClient& client) {
    std::promise<Result<std::string, APNsClient::Failure>> done;
    client.createChannel([&](Result<std::string, APNsClient::Failure> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
}

lumetra::Status<APNsClient::Failure> push(APNsClient& client, const std::string& to, bool low = false) {
    std::promise<lumetra::Status<APNsClient::Failure>> done;
    client.push(json{{"aps", {{"event", "start"}}}}, to, low, [&](lumetra::Status<APNsClient::Failure> r) { done.set_value(r); });
    return done.get_future().get();
}

lumetra::Status<APNsClient::Failure> broadcast(APNsClient& client, const std::string& channel, bool low) {
    std::promise<lumetra::Status<APNsClient::Failure>> done;
    client.broadcast(json{{"aps", {{"event", "update"}}}}, channel, low,
                     [&](lumetra::Status<APNsClient::Failure> r) { done.set_value(r); });
    return done.get_future().get();
}

class PushServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = TestCertificates::make(dir.path(), {"localhost"});
        key = TeamKey::make(dir.path(), keyID);
        ASSERT_TRUE(certs.ok && key.ok);
        auto parsed = parseP256PrivateKeyPEM(readText(key.p8));
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        signingKey = parsed.value();
        http = makePushHttpClient({certs.ca});
    }
    APNsEndpoints endpointsOf(int port) { return {"127.0.0.1", static_cast<std::uint16_t>(port), "127.0.0.1", static_cast<std::uint16_t>(port)}; }
    std::unique_ptr<APNsClient> ownKeyClient(int port, Clock& clock = Clock::system()) {
        return std::make_unique<APNsClient>(bundle, true, keyID, teamID, signingKey, http, endpointsOf(port), clock);
    }

    TempDir dir{"lmpush"};
    TestCertificates certs;
    TeamKey key;
    std::optional<P256PrivateKey> signingKey;
    std::shared_ptr<PushHttpClient> http;
};

TEST_F(PushServiceTest, ChannelPushAndBroadcastCarryWhatTheServiceChecks) {
    PushStandIn standIn(dir / "apns", certs, key, {teamID, keyID, bundle});
    ASSERT_GT(standIn.port(), 0) << standIn.log();
    auto client = ownKeyClient(standIn.port());

    auto channel = createChannel(*client);
    ASSERT_TRUE(channel.ok()) << channel.error().description();
    EXPECT_TRUE(push(*client, token).ok());
    EXPECT_TRUE(broadcast(*client, channel.value(), true).ok());
    EXPECT_TRUE(broadcast(*client, channel.value(), false).ok());

    auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (auto& r : requests) {
        EXPECT_TRUE(r["problems"].empty()) << r.dump();
        EXPECT_EQ(r["httpVersion"], "2.0");
        EXPECT_FALSE(r["headers"].contains("content-type")) << r.dump();  // none set, none sent
    }
    EXPECT_EQ(requests[0]["path"], "/1/apps/" + bundle + "/channels");
    EXPECT_EQ(requests[1]["path"], "/3/device/" + token);
    EXPECT_EQ(requests[1]["headers"]["apns-priority"], "10");
    EXPECT_EQ(requests[2]["headers"]["apns-priority"], "5");
    EXPECT_EQ(requests[3]["headers"]["apns-priority"], "10");
    EXPECT_EQ(requests[2]["headers"]["apns-channel-id"], channel.value());
    // One token for all four, and openssl agrees with the stand-in that it verifies.
    EXPECT_EQ(requests[0]["token"], requests[3]["token"]);
    EXPECT_TRUE(opensslVerifiesJWT(requests[0]["token"], key.publicPEM, dir.path()));
}

TEST_F(PushServiceTest, AnswersBecomeFailuresWithStatusAndReason) {
    PushStandIn standIn(dir / "apns", certs, key, {teamID, keyID, bundle});
    auto client = ownKeyClient(standIn.port());

    standIn.plan(json::array({{{"id", "c1"}, {"match", "/1/apps/"}, {"status", 200}, {"body", R"({"reason":"Odd"})"}, {"times", 1}},
                              {{"id", "c2"}, {"match", "/1/apps/"}, {"status", 201}, {"times", 1}}}));
    auto first = createChannel(*client);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), (APNsClient::Failure{200, "Odd"}));
    auto second = createChannel(*client);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().description(), "201 no apns-channel-id in the reply");

    struct Case {
        int status;
        std::string body;
        std::string description;
    } cases[] = {
        {400, R"({"reason":"BadDeviceToken"})", "400 BadDeviceToken"},
        {400, "", "400 "},
        {400, "<html>not json</html>", "400 "},
        {410, R"({"reason":"Unregistered","timestamp":1})", "410 Unregistered"},
        {429, R"({"reason":"TooManyRequests"})", "429 TooManyRequests"},
        {500, R"({"reason":7})", "500 "},
    };
    for (const auto& c : cases) {
        standIn.plan(json::array({{{"id", std::to_string(c.status) + c.body}, {"match", "/3/device/"}, {"status", c.status},
                                   {"body", c.body}, {"times", 1}}}));
        auto result = push(*client, token);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().status, c.status);
        EXPECT_EQ(result.error().description(), c.description) << c.body;
    }
}

TEST_F(PushServiceTest, ValuesOfTheWrongFormNeverReachARequest) {
    PushStandIn standIn(dir / "apns", certs, key, {teamID, keyID, bundle});
    auto client = ownKeyClient(standIn.port());
    for (std::string bad : {"", "abc", "zz11", "a1b2/../../x", "a1b2\r\nx-evil: 1", "a1b2 c3"}) {
        auto result = push(*client, bad);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().status, 0) << bad;
    }
    for (std::string bad : {"", "chan\r\nx: y", "chan nel", "c/../../d?"}) {
        if (bad.find('/') != std::string::npos && bad.find("..") == std::string::npos) continue;
        auto result = broadcast(*client, bad, false);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().status, 0) << bad;
    }
    APNsClient badBundle("com.x/../../y", true, keyID, teamID, signingKey, http, endpointsOf(standIn.port()));
    auto channel = createChannel(badBundle);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().status, 0);
    EXPECT_TRUE(standIn.requests().empty());
}

TEST_F(PushServiceTest, NoAnswerIsStatusZero) {
    auto client = ownKeyClient(1);  // nothing listens on port 1
    auto result = push(*client, token);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_FALSE(result.error().reason.empty());
    EXPECT_EQ(result.error().description(), result.error().reason);

    APNsClient keyless(bundle, true, keyID, teamID, std::nullopt, http, endpointsOf(1));
    auto unsigned_ = push(keyless, token);
    ASSERT_FALSE(unsigned_.ok());
    EXPECT_EQ(unsigned_.error(), (APNsClient::Failure{0, "签名失败：no push key"}));
}

TEST_F(PushServiceTest, ProviderTokenIsCachedFor2400Seconds) {
    ManualClock clock;
    auto client = ownKeyClient(1, clock);
    auto first = client->providerToken();
    ASSERT_TRUE(first.ok());
    clock.advance(std::chrono::minutes(30));
    EXPECT_EQ(client->providerToken().value(), first.value());
    clock.advance(std::chrono::seconds(600));
    auto renewed = client->providerToken();
    EXPECT_NE(renewed.value(), first.value());

    // header.claims.signature, the signature raw r||s over the first two parts.
    auto parts = renewed.value();
    auto dot1 = parts.find('.'), dot2 = parts.rfind('.');
    auto header = json::parse(asString(*base64URLDecoded(parts.substr(0, dot1))));
    auto claims = json::parse(asString(*base64URLDecoded(parts.substr(dot1 + 1, dot2 - dot1 - 1))));
    EXPECT_EQ(header, (json{{"alg", "ES256"}, {"kid", keyID}}));
    EXPECT_EQ(claims["iss"], teamID);
    EXPECT_TRUE(claims["iat"].is_number_integer());
    EXPECT_EQ(base64URLDecoded(parts.substr(dot2 + 1))->size(), 64u);
    EXPECT_TRUE(opensslVerifiesJWT(parts, key.publicPEM, dir.path()));
}

// The two lanes share one transport, as the service has them. A push that the service sits on
// holds back none of the other lane's, which go out as further streams of the same connection.
TEST_F(PushServiceTest, AStalledPushHoldsBackNoOtherLane) {
    PushStandIn standIn(dir / "apns", certs, key, {teamID, keyID, bundle});
    ASSERT_GT(standIn.port(), 0) << standIn.log();
    auto sandbox = ownKeyClient(standIn.port());
    APNsClient production(bundle, false, keyID, teamID, signingKey, http, endpointsOf(standIn.port()));
    const std::string stalled = "5747a11ed5747a11ed5747a11ed5747a11ed5747a11ed5747a11ed5747a11ed0";
    standIn.plan(json::array({{{"id", "stall"}, {"match", "/3/device/" + stalled}, {"status", 200}, {"holdMs", 10000}}}));

    auto held = std::make_shared<std::promise<lumetra::Status<APNsClient::Failure>>>();
    auto heldDone = held->get_future();
    sandbox->push(json{{"aps", {{"event", "start"}}}}, stalled, false,
                  [held](lumetra::Status<APNsClient::Failure> r) { held->set_value(r); });
    ASSERT_TRUE(waitUntil([&] { return !standIn.requestsTo("/3/device/" + stalled).empty(); }, 10s)) << standIn.log();

    auto channel = createChannel(production);
    ASSERT_TRUE(channel.ok()) << channel.error().description();
    EXPECT_TRUE(push(production, token).ok());
    EXPECT_TRUE(broadcast(production, channel.value(), false).ok());
    EXPECT_TRUE(push(*sandbox, token).ok());  // the stalled one's own lane too
    EXPECT_EQ(heldDone.wait_for(0s), std::future_status::timeout) << "the other pushes waited for the stalled one";

    standIn.release();
    ASSERT_EQ(heldDone.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(heldDone.get().ok());
    auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 5u);
    std::set<int> connections;
    for (auto& r : requests) {
        EXPECT_TRUE(r["problems"].empty()) << r.dump();
        connections.insert(r["remotePort"].get<int>());
    }
    EXPECT_EQ(connections.size(), 1u) << "one HTTP/2 connection for all of them";
}

TEST(PushKeyTest, OnlyPemP256PrivateKeysRead) {
    TempDir dir{"lmpush"};
    ASSERT_EQ(std::system(("cd " + dir.string() +
                           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem"
                           " && openssl genpkey -algorithm ED25519 -out ed.pem"
                           " && openssl ecparam -name prime256v1 -genkey -noout -out sec1.pem 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_FALSE(parseP256PrivateKeyPEM("hello").ok());
    EXPECT_FALSE(parseP256PrivateKeyPEM(readText(dir / "p384.pem")).ok());
    EXPECT_FALSE(parseP256PrivateKeyPEM(readText(dir / "ed.pem")).ok());
    EXPECT_TRUE(parseP256PrivateKeyPEM(readText(dir / "sec1.pem")).ok());
}

// --- the relay ---

class PushRelayTest : public PushServiceTest {
protected:
    void SetUp() override {
        PushServiceTest::SetUp();
        auto made = SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Test");
        ASSERT_TRUE(made.ok());
        identity = made.value();
    }
    std::shared_ptr<PushRelay> relayAt(const std::string& base) {
        auto relay = PushRelay::make(identity, boost::urls::url(base), http);
        EXPECT_TRUE(relay.ok());
        return relay.ok() ? relay.value() : nullptr;
    }
    std::shared_ptr<const SoftwareIdentity> identity;
};

TEST_F(PushRelayTest, RequestsGoThroughTheRelaySignedAndAnswersComeBackAsFromTheService) {
    PushStandIn standIn(dir / "relay", certs, key, {teamID, keyID, bundle, true});
    auto relay = relayAt("https://127.0.0.1:" + std::to_string(standIn.port()) + "/base");
    APNsClient client(bundle, false, relay, endpointsOf(2196));

    auto channel = createChannel(client);
    ASSERT_TRUE(channel.ok()) << channel.error().description() << standIn.log();
    EXPECT_TRUE(push(client, token, true).ok());
    standIn.plan(json::array({{{"id", "gone"}, {"match", "/3/device/"}, {"status", 410},
                               {"body", R"({"reason":"Unregistered"})"}, {"times", 1}},
                              {{"id", "odd"}, {"match", "/3/device/"}, {"status", 400}, {"body", "not json"}, {"times", 1}},
                              {{"id", "bad gateway"}, {"match", "/3/device/"}, {"status", 0}, {"relayStatus", 502},
                               {"relayBody", "<html>bad gateway</html>"}, {"times", 1}},
                              {{"id", "nochannel"}, {"match", "/1/apps/"}, {"status", 201}, {"times", 1}}}));
    auto gone = push(client, token);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().description(), "410 Unregistered");
    auto odd = push(client, token);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), (APNsClient::Failure{400, ""}));
    auto gateway = push(client, token);
    ASSERT_FALSE(gateway.ok());
    EXPECT_EQ(gateway.error(), (APNsClient::Failure{0, "推送服务：push relay answered HTTP 502"}));
    auto noChannel = createChannel(client);
    ASSERT_FALSE(noChannel.ok());
    EXPECT_EQ(noChannel.error().description(), "201 no apns-channel-id in the reply");

    auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (auto& r : requests) {
        EXPECT_TRUE(r["problems"].empty()) << r.dump();
        EXPECT_EQ(r["relayPath"], "/base/v1/apns/" + relay->hostID());
        EXPECT_EQ(r["contentType"], "application/json");
    }
    EXPECT_EQ(requests[0]["host"], "127.0.0.1:2196");
    EXPECT_EQ(requests[1]["host"], "127.0.0.1:2196");
    EXPECT_EQ(requests[1]["headers"], (json{{"apns-priority", "5"}, {"apns-push-type", "liveactivity"},
                                            {"apns-topic", bundle + ".push-type.liveactivity"}}));
}

TEST_F(PushRelayTest, RelayRequestAndEnvelopeForm) {
    PushHttpRequest request;
    request.url = "https://api.example.invalid/3/device/abcd";
    request.setHeader("APNs-Topic", "t");
    request.setHeader("Authorization", "bearer secret");
    request.body = std::string("{\"a\":1}\xff", 8);
    auto text = PushRelay::relayRequestText(request);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"body":"{\"a\":1})" "\xEF\xBF\xBD" R"(","headers":{"apns-topic":"t"},"host":"api.example.invalid","method":"POST","path":"/3/device/abcd"})");
    request.url = "not a url";
    EXPECT_FALSE(PushRelay::relayRequestText(request));

    auto relay = relayAt("https://rv.example.invalid");
    EXPECT_EQ(relay->endpointURL(), "https://rv.example.invalid/v1/apns/" + relay->hostID());
    auto a = json::parse(relay->envelope(R"({"x":1})").value());
    auto b = json::parse(relay->envelope(R"({"x":1})").value());
    EXPECT_NE(a["nonce"], b["nonce"]);
    EXPECT_NE(a["signature"], b["signature"]);
    EXPECT_EQ(a["publicKey"].get<std::string>().size(), 88u);
    EXPECT_EQ(a["nonce"].get<std::string>().size(), 24u);
    std::string canonical = "lumetra-apns-v1|" + relay->hostID() + "|" + std::to_string(a["timestamp"].get<long long>()) +
                            "|" + a["nonce"].get<std::string>() + "|" + crypto::base64Encode(crypto::sha256(asBytes(a["request"].get<std::string>())));
    EXPECT_TRUE(P256::verifyRaw(*crypto::base64Decode(a["publicKey"].get<std::string>()), asBytes(canonical),
                                *crypto::base64Decode(a["signature"].get<std::string>())));
}

TEST_F(PushRelayTest, RelayRepliesAndBases) {
    auto reply = [](int status, std::string body) { return PushRelay::handleReply(PushHttpResponse{status, {}, std::move(body)}); };
    auto r1 = reply(200, R"({"status":410,"body":"{\"reason\":\"Unregistered\"}"})");
    ASSERT_TRUE(r1.ok());
    EXPECT_EQ(r1->status, 410);
    EXPECT_EQ(r1->body, (json{{"reason", "Unregistered"}}));
    auto r2 = reply(500, R"({"status":201,"channelID":"x"})");
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->channelID, "x");
    EXPECT_EQ(r2->body, json::object());
    EXPECT_EQ(reply(200, R"({"status":200,"body":"nope"})")->body, json::object());
    EXPECT_EQ(reply(502, "<html>").error().description, "push relay answered HTTP 502");
    EXPECT_EQ(reply(200, R"({"status":"200"})").error().description, "push relay answered HTTP 200");
    // The service's own refusals carry their reason.
    EXPECT_EQ(reply(503, R"({"error":"this service forwards no pushes"})").error().description,
              "push relay answered HTTP 503: this service forwards no pushes");
    EXPECT_EQ(reply(403, R"({"error":")" + std::string(300, 'x') + R"("})").error().description,
              "push relay answered HTTP 403: " + std::string(200, 'x'));
    EXPECT_EQ(PushRelay::handleReply(fail(std::string("timed out"))).error().description, "timed out");

    EXPECT_FALSE(PushRelay::make(identity, boost::urls::url("http://rv.example.invalid"), http).ok());
    EXPECT_FALSE(PushRelay::make(identity, boost::urls::url("http://10.0.0.1:8080"), http).ok());
    EXPECT_FALSE(PushRelay::make(identity, boost::urls::url("ftp://127.0.0.1"), http).ok());
    EXPECT_TRUE(PushRelay::make(identity, boost::urls::url("http://127.0.0.1:8080"), http).ok());
    EXPECT_TRUE(PushRelay::make(identity, boost::urls::url("http://[::1]:8080"), http).ok());
}

// The one-machine set-up: the real rendezvous service on plain http at 127.0.0.1 forwards under
// its own key to the stand-in of the push service, which the host's relay clients name by the
// published hosts.
TEST_F(PushRelayTest, ARendezvousServiceOnThisMachineTakesPushesOverPlainHttp) {
    std::filesystem::create_directories(dir / "apple");
    auto apple = TestCertificates::make(dir / "apple", {"api.sandbox.push.apple.com", "api.push.apple.com",
                                                        "api-manage-broadcast.sandbox.push.apple.com",
                                                        "api-manage-broadcast.push.apple.com"});
    ASSERT_TRUE(apple.ok);
    PushStandIn apns(dir / "apns", apple, key, {teamID, keyID, bundle});
    ASSERT_GT(apns.port(), 0) << apns.log();
    writeText(dir / "rendezvous.json", json{{"apnsKeyFile", key.p8.string()}, {"apnsKeyID", keyID}, {"apnsTeamID", teamID},
                                            {"apnsConnectTo", "127.0.0.1:" + std::to_string(apns.port())},
                                            {"apnsCAFile", apple.ca.string()}}.dump());
    ChildProgram rendezvous({LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--config",
                             (dir / "rendezvous.json").string(), "--listen", "127.0.0.1:0", "--log",
                             (dir / "rendezvous.log").string()},
                            dir / "rendezvous.out");
    const std::string marker = "listening on 127.0.0.1:";
    ASSERT_TRUE(waitUntil([&] { return readText(dir / "rendezvous.log").find(marker) != std::string::npos; }, 10s))
        << readText(dir / "rendezvous.out");
    std::string log = readText(dir / "rendezvous.log");
    std::string port = std::to_string(std::atoi(log.c_str() + log.find(marker) + marker.size()));

    struct Case {
        std::string base;
        bool sandbox;
    } cases[] = {{"http://127.0.0.1:" + port, true}, {"http://localhost:" + port + "/", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        APNsClient client(bundle, c.sandbox, relayAt(c.base), APNsEndpoints::published(c.sandbox));
        auto channel = createChannel(client);
        ASSERT_TRUE(channel.ok()) << channel.error().description() << readText(dir / "rendezvous.log");
        EXPECT_TRUE(push(client, token).ok());
        EXPECT_TRUE(broadcast(client, channel.value(), true).ok());
    }
    auto requests = apns.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (auto& r : requests) EXPECT_TRUE(r["problems"].empty()) << r.dump();
    EXPECT_TRUE(opensslVerifiesJWT(requests[0]["token"], key.publicPEM, dir.path()));
}

TEST(PushIdentityTest, ConcurrentFirstLoadsMakeOneKey) {
    TempDir dir{"lmpush"};
    auto file = dir / "host-identity.json";
    std::vector<std::future<Bytes>> loads;
    for (int i = 0; i < 8; ++i)
        loads.push_back(std::async(std::launch::async, [&] { return PushRelay::loadIdentity(file, "Mac").value()->publicKey(); }));
    Bytes first = loads[0].get();
    for (size_t i = 1; i < loads.size(); ++i) EXPECT_EQ(loads[i].get(), first);
}

}  // namespace
