// The Live Activity end to end: the real host program with fixture agents, the test phone
// registering over its session, and the Node stand-in of the push service (or of the relay in
// front of it) receiving the start, the updates and the end.
#include <gtest/gtest.h>

#include "e2e/HostProgram.hpp"
#include "support/FixtureAgents.hpp"
#include "support/PushStandIn.hpp"
#include "support/TestDisplay.hpp"

using namespace lumetra::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string tokenOne = "0123456789abcdef0123456789abcdef";
const std::string tokenTwo = "fedcba9876543210fedcba9876543210";

json payloadOf(const json& request) { return json::parse(request["body"].get<std::string>(), nullptr, false); }

class LiveActivityE2E : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = useTestDisplay("xvfb_liveactivity");
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(home_.ok());
        certs_ = TestCertificates::make(home_.dir(), {"localhost"});
        key_ = TeamKey::make(home_.dir(), "KEYE2E0001");
        ASSERT_TRUE(certs_.ok && key_.ok);
        port_ = freeTcpPort();
    }

    std::unique_ptr<Child> startHost(const PushStandIn& standIn) {
        std::vector<std::pair<std::string, std::string>> env = {
            {"DISPLAY", display_}, {"LUMETRA_TAILSCALE_DIRS", ""},
            {"LUMETRA_TEST_APNS_ADDRESS", "127.0.0.1:" + std::to_string(standIn.port())},
            {"LUMETRA_TEST_PUSH_CA", certs_.ca.string()}};
        auto agentEnv = agents_.environment();
        env.insert(env.end(), agentEnv.begin(), agentEnv.end());
        auto host = home_.startHost(env);
        EXPECT_TRUE(host->waitForOutput("listening on 127.0.0.1:" + std::to_string(port_))) << host->output() << host->errors();
        return host;
    }
    std::unique_ptr<Child> startPhone(const std::vector<std::string>& script) {
        std::string text;
        for (auto& line : script) text += line + "\n";
        writeText(home_.dir() / "phone.script", text);
        return lumetra::test::startPhone(home_.dir(), {"connect", "127.0.0.1:" + std::to_string(port_), "--plain",
                                                       "--seconds", "120", "--script", (home_.dir() / "phone.script").string()});
    }
    // The requests to `prefix` once there are at least `count` of them.
    std::vector<json> waitFor(const PushStandIn& standIn, const std::string& prefix, size_t count,
                              std::chrono::milliseconds limit = 10s) {
        waitUntil([&] { return standIn.requestsTo(prefix).size() >= count; }, limit);
        return standIn.requestsTo(prefix);
    }

    // Without a key of its own, through lumetra-rendezvous on 127.0.0.1 (over TLS or plain http).
    void pushThroughTheRendezvousService(bool tls) {
        // The service signs with its own key; the host has none and uses the published hosts, which
        // the service reaches at the stand-in.
        certs_ = TestCertificates::make(home_.dir(), {"localhost", "api.sandbox.push.apple.com", "api.push.apple.com",
                                                      "api-manage-broadcast.sandbox.push.apple.com",
                                                      "api-manage-broadcast.push.apple.com"});
        ASSERT_TRUE(certs_.ok);
        PushStandIn apns(home_.dir() / "apns", certs_, key_, {"RVTEAM0001", "KEYE2E0001", "com.orbelvane.lumetra.client"});
        ASSERT_GT(apns.port(), 0) << apns.log();
        json rvConfig = {{"apnsKeyFile", key_.p8.string()}, {"apnsKeyID", "KEYE2E0001"}, {"apnsTeamID", "RVTEAM0001"},
                         {"apnsConnectTo", "127.0.0.1:" + std::to_string(apns.port())}, {"apnsCAFile", certs_.ca.string()}};
        if (tls) {
            rvConfig["tlsCertificate"] = certs_.certificate.string();
            rvConfig["tlsKey"] = certs_.key.string();
        }
        writeText(home_.dir() / "rendezvous.json", rvConfig.dump());
        Child rendezvous({std::string(LUMETRA_BINARY_DIR) + "/LumetraRendezvous/lumetra-rendezvous", "--config",
                          (home_.dir() / "rendezvous.json").string(), "--listen", "127.0.0.1:0", "--log",
                          (home_.dir() / "rendezvous.log").string()},
                         {}, home_.dir() / "rendezvous.out", home_.dir() / "rendezvous.err");
        std::string marker = "listening on 127.0.0.1:";
        ASSERT_TRUE(waitUntil([&] { return readText(home_.dir() / "rendezvous.log").find(marker) != std::string::npos; }, 10s))
            << rendezvous.errors();
        std::string log = readText(home_.dir() / "rendezvous.log");
        int rvPort = std::atoi(log.c_str() + log.find(marker) + marker.size());

        home_.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", true},
                             {"rendezvousURL", std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(rvPort)},
                             {"port", port_},
                             {"liveActivity", {{"pollSeconds", 1}}}});
        agents_.session(1, "busy");
        std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display_}, {"LUMETRA_TAILSCALE_DIRS", ""},
                                                                {"LUMETRA_TEST_PUSH_CA", certs_.ca.string()}};
        auto agentEnv = agents_.environment();
        env.insert(env.end(), agentEnv.begin(), agentEnv.end());
        auto host = home_.startHost(env);
        ASSERT_TRUE(host->waitForOutput("listening on 127.0.0.1:" + std::to_string(port_))) << host->output() << host->errors();
        auto phone = startPhone({"liveactivity on " + tokenOne, "sleep 100000"});
        auto started = waitFor(apns, "/3/device/" + tokenOne, 1, 15s);
        ASSERT_EQ(started.size(), 1u) << readText(home_.dir() / "rendezvous.log") << apns.log() << host->errors();
        EXPECT_TRUE(home_.waitForLine("live activity: pushing through the rendezvous service (sandbox, production)"));
        auto updates = waitFor(apns, "/4/broadcasts/", 1);
        ASSERT_GE(updates.size(), 1u);
        EXPECT_EQ(payloadOf(started[0])["aps"]["event"], "start");
        EXPECT_EQ(payloadOf(updates[0])["aps"]["event"], "update");
        // Every request came with the service's token and passed the stand-in's checks, the channel
        // creations of both lanes included.
        for (auto& r : apns.requests()) EXPECT_TRUE(r["problems"].empty()) << r.dump();
        EXPECT_GE(apns.requestsTo("/1/apps/").size(), 1u);
        EXPECT_TRUE(opensslVerifiesJWT(updates[0]["token"], key_.publicPEM, home_.dir()));
        // Both lanes' channels made, no push refused on the way.
        for (auto& line : home_.logLines())
            EXPECT_FALSE(line.starts_with("live activity:") && line.find("failed") != std::string::npos) << line;
        host->signal(SIGTERM);
        EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
    }

    std::string display_;
    HostHome home_;
    FixtureAgents agents_{home_.dir() / "agents"};
    TestCertificates certs_;
    TeamKey key_;
    uint16_t port_ = 0;
};

TEST_F(LiveActivityE2E, OwnKeyStartsUpdatesAndEndsTheActivityAndDropsADeadToken) {
    PushStandIn standIn(home_.dir() / "apns", certs_, key_, {"TEAME2E001", "KEYE2E0001", "com.orbelvane.lumetra.client"});
    ASSERT_GT(standIn.port(), 0) << standIn.log();
    std::filesystem::create_directories(home_.config());
    std::filesystem::copy_file(key_.p8, home_.config() / key_.p8.filename());
    home_.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", false}, {"port", port_},
                         {"liveActivity", {{"apnsTeamID", "TEAME2E001"}, {"pollSeconds", 1}, {"idleEndMinutes", 0.05}}}});
    for (int n = 1; n <= 8; ++n) agents_.session(n, "busy");
    standIn.plan(json::array({{{"id", "dead"}, {"match", "/3/device/" + tokenOne}, {"status", 410},
                               {"body", R"({"reason":"Unregistered"})"}}}));

    auto host = startHost(standIn);
    auto phone = startPhone({"liveactivity on " + tokenOne, "sleep 4000", "liveactivity on " + tokenTwo, "sleep 100000"});
    ASSERT_TRUE(phone->waitForOutput("liveActivityInfo available 0")) << phone->output() << phone->errors();

    // The dead token is dropped; the new one gets the start.
    ASSERT_TRUE(home_.waitForLine("live activity: start on ")) << standIn.log();
    auto started = waitFor(standIn, "/3/device/" + tokenTwo, 1);
    ASSERT_EQ(started.size(), 1u) << host->errors();
    auto lines = home_.logLines();
    auto failed = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("live activity: start on "); });
    EXPECT_TRUE(failed->ends_with(" failed (410 Unregistered)")) << *failed;
    EXPECT_EQ(standIn.requestsTo("/1/apps/").size(), 1u);
    auto start = payloadOf(started[0])["aps"];
    EXPECT_EQ(start["event"], "start");
    EXPECT_EQ(start["content-state"]["tasks"].size(), 6u);
    EXPECT_EQ(start["content-state"]["running"], 8);
    EXPECT_EQ(start["alert"]["body"], "8 个任务在跑");

    // The first update follows at once; a phase change is pushed within a poll or two, high priority.
    auto updates = waitFor(standIn, "/4/broadcasts/", 1);
    ASSERT_GE(updates.size(), 1u);
    EXPECT_EQ(start["input-push-channel"], updates[0]["headers"]["apns-channel-id"]);
    agents_.session(1, "waiting");
    updates = waitFor(standIn, "/4/broadcasts/", updates.size() + 1, 5s);
    auto changed = payloadOf(updates.back())["aps"];
    EXPECT_EQ(changed["event"], "update");
    EXPECT_EQ(changed["content-state"]["waiting"], 1);
    EXPECT_EQ(updates.back()["headers"]["apns-priority"], "10");
    for (auto& r : standIn.requests()) EXPECT_TRUE(r["problems"].empty()) << r.dump();
    EXPECT_TRUE(opensslVerifiesJWT(updates.back()["token"], key_.publicPEM, home_.dir()));

    // All idle: ended after the idle time (3 s here).
    for (int n = 1; n <= 8; ++n) agents_.session(n, "idle");
    ASSERT_TRUE(waitUntil([&] {
        auto all = standIn.requestsTo("/4/broadcasts/");
        return !all.empty() && payloadOf(all.back())["aps"]["event"] == "end";
    }, 15s)) << standIn.requestsTo("/4/broadcasts/").back().dump();
    EXPECT_TRUE(home_.waitForLine("live activity: ended in sandbox (idle)"));
    auto stored = json::parse(readText(home_.config() / "live-activity.json"));
    EXPECT_FALSE(stored["lanes"]["sandbox"].contains("activeSince"));
    EXPECT_EQ(stored["phones"].begin().value()["pushToStartToken"], tokenTwo);

    // Work again: a new start at once; a 429 on an update pauses the lane.
    size_t startsBefore = standIn.requestsTo("/3/device/").size();
    agents_.session(2, "busy");
    ASSERT_EQ(waitFor(standIn, "/3/device/", startsBefore + 1).size(), startsBefore + 1);
    size_t broadcastsBefore = waitFor(standIn, "/4/broadcasts/", standIn.requestsTo("/4/broadcasts/").size() + 1).size();
    standIn.plan(json::array({{{"id", "slow down"}, {"match", "/4/broadcasts/"}, {"status", 429},
                               {"body", R"({"reason":"TooManyRequests"})"}, {"times", 1}}}));
    agents_.session(3, "busy");
    auto throttled = waitFor(standIn, "/4/broadcasts/", broadcastsBefore + 1, 5s);
    ASSERT_EQ(throttled.size(), broadcastsBefore + 1);
    EXPECT_EQ(throttled.back()["status"], 429);
    agents_.session(4, "busy");
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(standIn.requestsTo("/4/broadcasts/").size(), broadcastsBefore + 1);

    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
}

TEST_F(LiveActivityE2E, WithoutAKeyThePushesGoThroughTheRendezvousServiceUnderItsToken) {
    pushThroughTheRendezvousService(true);
}

// The one-machine set-up: the service on plain http at 127.0.0.1.
TEST_F(LiveActivityE2E, ARendezvousServiceOnThisMachineOverPlainHttpCarriesThePushes) {
    pushThroughTheRendezvousService(false);
}

}  // namespace
