// The service's set-up, lanes, pacing, payloads, registrations and push results, with the real
// push client over a recording transport on a manual clock.
#include "LiveActivityFixture.hpp"
#include "support/SmallDisk.hpp"

using namespace lumetra;
using namespace lumetra::test;
using json = nlohmann::json;
using Env = LiveActivityService::PushEnvironment;

namespace {

const std::string tokenA = "aa11aa11aa11aa11";
const std::string tokenB = "bb22bb22bb22bb22";

HostConfig::LiveActivity withSandbox(bool sandbox) {
    HostConfig::LiveActivity c;
    c.sandbox = sandbox;
    c.apnsTeamID = "TEAM";
    return c;
}

// --- set-up ---

TEST_F(LiveActivityTest, PushClientsPerKeyAndRelay) {
    const boost::urls::url relay("https://rv.example.invalid");
    std::string missing = "这台电脑没有推送密钥：把 AuthKey_<Key ID>.p8 放进 " + dir.string() + "，或在 host.json 里打开 rendezvous";
    struct Case {
        std::vector<std::string> files;  // key files to make (by Key ID), or junk when it starts with "!"
        bool sandbox;
        bool withRelay;
        std::string sandboxClient, productionClient;  // "own:<kid>", "relay" or ""
        std::string problem;                          // "missing", "unreadable" or ""
        std::string logLine;
    } cases[] = {
        {{"B", "A"}, true, false, "own:A", "", "", ""},
        {{"A"}, false, false, "", "own:A", "", ""},
        {{"A"}, true, true, "own:A", "relay", "", "live activity: pushing through the rendezvous service (production)"},
        {{"A"}, false, true, "relay", "own:A", "", "live activity: pushing through the rendezvous service (sandbox)"},
        {{}, true, true, "relay", "relay", "", "live activity: pushing through the rendezvous service (sandbox, production)"},
        {{"!Z"}, true, true, "relay", "relay", "unreadable", ""},
        {{"!Z"}, true, false, "", "", "unreadable", "live activity: 推送密钥读不了（AuthKey_Z.p8）：not a PEM file"},
        {{}, true, false, "", "", "missing", ""},
    };
    for (const auto& c : cases) {
        for (auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
        for (const auto& f : c.files) {
            if (f.starts_with("!")) writeText(dir / ("AuthKey_" + f.substr(1) + ".p8"), "garbage");
            else ASSERT_TRUE(TeamKey::make(dir.path(), f).ok);
        }
        writeText(dir / "authkey_L.p8", "ignored");
        writeText(dir / "AuthKey_U.P8", "ignored");
        logLines.clear();
        start(withSandbox(c.sandbox), c.withRelay ? std::optional(relay) : std::nullopt);
        auto describe = [&](Env e) -> std::string {
            return onQueue([&]() -> std::string {
                auto it = service->clients().find(e);
                if (it == service->clients().end()) return "";
                if (it->second->isRelay()) return "relay";
                return "own:" + it->second->keyID();
            });
        };
        std::string label = ::testing::PrintToString(c.files) + " sandbox " + std::to_string(c.sandbox);
        EXPECT_EQ(describe(Env::sandbox), c.sandboxClient) << label;
        EXPECT_EQ(describe(Env::production), c.productionClient) << label;
        auto problem = onQueue([&] { return service->setupProblem(); });
        if (c.problem == "missing") {
            EXPECT_EQ(problem, missing);
        } else if (c.problem == "unreadable") {
            EXPECT_EQ(problem, "推送密钥读不了（AuthKey_Z.p8）：not a PEM file");
        } else {
            EXPECT_FALSE(problem) << *problem;
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logged(c.logLine)) << label << ::testing::PrintToString(logs());
        }
        service.reset();
    }
}

TEST_F(LiveActivityTest, KeyPathSettingAndKeyID) {
    ASSERT_TRUE(TeamKey::make(dir.path(), "X").ok);
    std::filesystem::rename(dir / "AuthKey_X.p8", dir / "mykey.p8");
    HostConfig::LiveActivity c;
    c.apnsKeyPath = (dir / "mykey.p8").string();
    start(c);
    EXPECT_EQ(onQueue([&] { return service->clients().at(Env::sandbox)->keyID(); }), "");
    service.reset();
    c.apnsKeyID = "SETKEY";
    start(c);
    EXPECT_EQ(onQueue([&] { return service->clients().at(Env::sandbox)->keyID(); }), "SETKEY");
    service.reset();
    c.apnsKeyPath = (dir / "absent.p8").string();
    start(c);
    auto problem = onQueue([&] { return service->setupProblem(); });
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("推送密钥读不了（absent.p8）：")) << *problem;
}

// With the service on and no key of the user's own, the line names why the relay cannot push:
// this computer's key cannot be read or made (a read-only settings folder), or the service's
// address is refused; never the service as switched off.
TEST_F(LiveActivityTest, WithoutAKeyOrARelayTheRelaysCauseIsNamed) {
    SmallDisk readOnly(dir.path());
    if (!readOnly.ok()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace of its own";
    ASSERT_TRUE(readOnly.setReadOnly(true));
    start({}, boost::urls::url("https://rv.example.invalid"));
    auto problem = onQueue([&] { return service->setupProblem(); });
    ASSERT_TRUE(problem);
    const std::string prefix = "这台电脑没有推送密钥；经会合服务推送要用这台电脑的密钥，它没能读取或生成（";
    EXPECT_TRUE(problem->starts_with(prefix)) << *problem;
    EXPECT_NE(problem->find("Read-only file system"), std::string::npos) << *problem;
    EXPECT_EQ(problem->find("rendezvous"), std::string::npos) << *problem;
    tick();
    EXPECT_EQ(service->status().detail, problem) << "the panel's line under 待机副屏";
}

TEST_F(LiveActivityTest, PlainHttpRelayOnlyOnLoopback) {
    start({}, boost::urls::url("http://rv.example.invalid"));
    EXPECT_TRUE(onQueue([&] { return service->clients().empty(); }));
    EXPECT_TRUE(logged("live activity: not pushing through the rendezvous service (push relay over plain http only on a loopback address)"));
    EXPECT_EQ(onQueue([&] { return service->setupProblem(); }),
              "这台电脑没有推送密钥；经会合服务推送也不行（push relay over plain http only on a loopback address）");
    service.reset();
    start({}, boost::urls::url("http://127.0.0.1:9"));
    EXPECT_EQ(onQueue([&] { return service->clients().size(); }), 2u);
}

TEST_F(LiveActivityTest, PollPeriodIsNeverBelowOneSecond) {
    for (auto [given, expected] : {std::pair{0.5, 1.0}, {0.0, 1.0}, {std::nan(""), 1.0}, {5.0, 5.0}}) {
        HostConfig::LiveActivity c;
        c.pollSeconds = given;
        start(c);
        EXPECT_EQ(onQueue([&] { return service->pollInterval(); }),
                  std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(expected)));
        service.reset();
    }
}

// --- status ---

TEST_F(LiveActivityTest, StatusLines) {
    LiveActivityService::Dependencies d;
    d.clock = &clock;
    d.dataFolder = dir.path();
    auto fresh = LiveActivityService::create(d);
    EXPECT_EQ(fresh->status(), (LiveActivityService::Status{"未启动", std::nullopt}));

    start();
    tick();
    EXPECT_EQ(service->status().summary, "未开启");
    EXPECT_TRUE(service->status().detail->starts_with("这台电脑没有推送密钥"));
    service.reset();

    withKey();
    transport->answer("/1/apps/", 500, R"({"reason":"InternalServerError"})");
    start(withSandbox(false));
    tick();
    EXPECT_EQ(service->status(), (LiveActivityService::Status{"正在准备推送频道", "建推送频道失败：500 InternalServerError"}));
    EXPECT_TRUE(logged("live activity: creating the production channel failed (500 InternalServerError)"));
    advance(301);
    deck->note = "Claude 用量读不到";
    tick();
    EXPECT_EQ(service->status(), (LiveActivityService::Status{"等手机打开开关 · 实时活动未开启 · 0 运行 0 等你", "Claude 用量读不到"}));
    registerPhone("p1", Env::production, tokenA);
    registerPhone("p2", Env::sandbox, tokenB);
    deck->set(deckOf({task("a", AgentPhase::running), task("b", AgentPhase::running), task("c", AgentPhase::running),
                      task("d", AgentPhase::waiting)}));
    tick();  // production starts; sandbox makes its channel
    tick();
    EXPECT_EQ(service->status().summary, "2 台手机 · 实时活动进行中 · 3 运行 1 等你");
}

// --- lanes ---

TEST_F(LiveActivityTest, ChannelsAreMadeOncePerLaneAndHeldBackAfterAFailure) {
    withKey();
    start(withSandbox(false));
    tick();
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://ch.invalid:2196/1/apps/com.orbelvane.lumetra.client/channels");
    EXPECT_TRUE(logged("live activity: created broadcast channel (production)"));
    EXPECT_EQ(store().lanes["production"].channelID, "Y2hhbm5lbC01");
    tick();
    EXPECT_TRUE(transport->take().empty());
    service.reset();

    // A sandbox lane waits for a sandbox phone; a failure holds creation back for 300 s.
    std::filesystem::remove(dir / "live-activity.json");
    start();
    tick();
    EXPECT_TRUE(transport->take().empty());
    transport->answer("/1/apps/", 503);
    registerPhone("p", Env::sandbox, tokenA);
    EXPECT_EQ(transport->take().size(), 1u);
    for (double t : {1.0, 100.0, 150.0}) {
        advance(t);
        tick();
    }
    EXPECT_TRUE(transport->take().empty());
    advance(50);
    tick();
    EXPECT_EQ(transport->take().size(), 1u);
    EXPECT_TRUE(store().lanes["sandbox"].channelID);
}

class ActiveLane : public LiveActivityTest {
protected:
    // A production lane with its channel, one phone, and an activity started by push-to-start.
    void SetUp() override {
        LiveActivityTest::SetUp();
        withKey();
        start(withSandbox(false));
        tick();  // channel
        registerPhone("phone", Env::production, tokenA);
        EXPECT_TRUE(transport->take().size() == 1u);  // channel only: no work yet
        deck->set(deckOf({task("a", AgentPhase::running)}));
        tick();
        auto sent = transport->take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(pathOf(sent[0]), "/3/device/" + tokenA);
        EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "start");
        startPush = sent[0];
        tick();  // the first update at once, high priority
        sent = transport->take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "update");
        ASSERT_EQ(sent[0].header("apns-priority"), "10");
    }
    std::vector<PushHttpRequest> updatesAfter(double seconds) {
        advance(seconds);
        tick();
        return transport->take();
    }
    PushHttpRequest startPush;
};

TEST_F(ActiveLane, StartSucceedsAndTheLaneTurnsActive) {
    EXPECT_TRUE(logged("live activity: started on phone"));
    EXPECT_TRUE(store().lanes["production"].activeSince);
    EXPECT_FALSE(onQueue([&] { return service->lastResult(); }));
}

TEST_F(ActiveLane, UpdatesArePacedByKindOfChange) {
    // A phase change 2 s after the last update goes at once, high priority.
    deck->set(deckOf({task("a", AgentPhase::waiting)}));
    auto sent = updatesAfter(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pathOf(sent[0]), "/4/broadcasts/apps/com.orbelvane.lumetra.client");
    EXPECT_EQ(sent[0].header("apns-priority"), "10");
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "update");
    // A phase change under 1 s after the last one waits for the next tick.
    deck->set(deckOf({task("a", AgentPhase::running)}));
    EXPECT_TRUE(updatesAfter(0.5).empty());
    EXPECT_EQ(updatesAfter(0.6).size(), 1u);
    // Only a title: not before 5 s, then low priority.
    deck->set(deckOf({task("a", AgentPhase::running, "new title")}));
    EXPECT_TRUE(updatesAfter(2).empty());
    EXPECT_TRUE(updatesAfter(2.9).empty());
    sent = updatesAfter(0.2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("apns-priority"), "5");
    // Only updatedAt: nothing until the 600 s heartbeat, which is low priority.
    auto same = deckOf({task("a", AgentPhase::running, "new title")});
    same.updatedAt = Date{9999};
    deck->set(same);
    EXPECT_TRUE(updatesAfter(599).empty());
    sent = updatesAfter(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("apns-priority"), "5");
}

TEST_F(ActiveLane, EndsWhenIdleTooLongTooOldOrSwitchedOff) {
    // Idle: 7201 s without work since the later of the start and the last work.
    deck->set(deckOf({task("a", AgentPhase::idle)}));
    transport->take();
    auto sent = updatesAfter(7199);
    ASSERT_EQ(sent.size(), 1u);  // the phase change, no end yet
    sent = updatesAfter(3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "end");
    EXPECT_TRUE(logged("live activity: ended in production (idle)"));
    EXPECT_FALSE(store().lanes["production"].activeSince);

    // Work again: a new start at once (the hold is cleared), then too old with work.
    deck->set(deckOf({task("a", AgentPhase::running)}));
    sent = updatesAfter(1);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "start");
    tick();
    transport->take();
    for (int i = 0; i < 45; ++i) updatesAfter(600);  // heartbeats up to 27000 s
    sent = updatesAfter(2);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "end");
    EXPECT_TRUE(logged("live activity: ended in production (age or switched off)"));
    sent = updatesAfter(1);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "start");
    tick();
    transport->take();

    // Switched off by its only phone.
    registerPhone("phone", Env::production, "", false);
    sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "end");
    EXPECT_TRUE(logged("live activity: phone turned it off"));
}

TEST_F(ActiveLane, ThrottlingAndSilencePauseTheLaneForAMinute) {
    transport->answer("/4/", 429, R"({"reason":"TooManyRequests"})");
    deck->set(deckOf({task("a", AgentPhase::waiting)}));
    EXPECT_EQ(updatesAfter(2).size(), 1u);
    EXPECT_EQ(onQueue([&] { return service->lastResult(); }), "推送 update 失败：429 TooManyRequests");
    registerPhone("phone", Env::production, "", false);  // would end it
    EXPECT_TRUE(transport->take().empty());
    EXPECT_TRUE(updatesAfter(59).empty());
    auto sent = updatesAfter(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "end");
    EXPECT_FALSE(onQueue([&] { return service->lastResult(); }));

    registerPhone("phone", Env::production, "", true, true);
    transport->take();
    transport->failTransport("/4/", "Connection refused");
    deck->set(deckOf({task("a", AgentPhase::running)}));
    EXPECT_EQ(updatesAfter(2).size(), 1u);
    EXPECT_EQ(onQueue([&] { return service->lastResult(); }), "推送 update 失败：Connection refused");
    EXPECT_TRUE(updatesAfter(30).empty());
}

TEST_F(ActiveLane, ARejectedChannelIsForgottenAndMadeAgain) {
    transport->answer("/4/", 400, R"({"reason":"BadChannelId"})");
    deck->set(deckOf({task("a", AgentPhase::waiting)}));
    EXPECT_EQ(updatesAfter(2).size(), 1u);
    EXPECT_TRUE(logged("live activity: production channel rejected (400 BadChannelId), creating a new one"));
    EXPECT_EQ(store().lanes["production"], LiveActivityStore::Lane{});
    auto sent = updatesAfter(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(pathOf(sent[0]).ends_with("/channels"));
    // The next start attempt, once its hold is over, starts an activity on the new channel.
    EXPECT_TRUE(updatesAfter(1).empty());
    sent = updatesAfter(600);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "start");
    EXPECT_EQ(bodyOf(sent[0])["aps"]["input-push-channel"], store().lanes["production"].channelID.value());
}

TEST_F(LiveActivityTest, DeadTokensAreDroppedAndStartsGoOncePerToken) {
    withKey();
    start(withSandbox(false));
    tick();
    transport->answer("/3/device/" + tokenA, 410, R"({"reason":"Unregistered"})");
    transport->answer("/3/device/" + tokenB, 404, R"({"reason":"NotFound"})");
    registerPhone("old", Env::production, tokenA);
    advance(1);
    registerPhone("new", Env::production, tokenA);
    advance(1);
    registerPhone("other", Env::production, tokenB);
    transport->take();
    deck->set(deckOf({task("a", AgentPhase::running)}));
    tick();
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 2u);  // tokenB (newest), then tokenA once, to "new"
    EXPECT_EQ(pathOf(sent[0]), "/3/device/" + tokenB);
    EXPECT_EQ(pathOf(sent[1]), "/3/device/" + tokenA);
    EXPECT_TRUE(logged("live activity: start on new failed (410 Unregistered)"));
    EXPECT_TRUE(logged("live activity: start on other failed (404 NotFound)"));
    EXPECT_EQ(store().phones["new"].pushToStartToken, "");
    EXPECT_EQ(store().phones["old"].pushToStartToken, tokenA);
    EXPECT_EQ(store().phones["other"].pushToStartToken, tokenB);
    EXPECT_TRUE(store().lanes["production"].channelID);  // a start's 404 leaves the channel
    // The next attempt waits 600 s.
    advance(599);
    tick();
    EXPECT_TRUE(transport->take().empty());
    advance(2);
    tick();
    EXPECT_EQ(transport->take().size(), 2u);
}

// --- registration ---

TEST_F(LiveActivityTest, RegistrationKeepsTokensPerEnvironmentAndLogsSwitches) {
    start();
    registerPhone("p", Env::sandbox, tokenA, false);
    EXPECT_TRUE(logged("live activity: p turned it off"));
    logLines.clear();
    registerPhone("p", Env::sandbox, "", false);
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(store().phones["p"].pushToStartToken, tokenA);
    registerPhone("p", Env::production, "", true);
    EXPECT_TRUE(logged("live activity: p turned it on"));
    EXPECT_EQ(store().phones["p"].pushToStartToken, "");
    EXPECT_EQ(store().phones["p"].environment, Env::production);
}

TEST_F(ActiveLane, APhoneWithoutItsActivityGetsANewStartWhenItIsTheOnlyOne) {
    registerPhone("phone", Env::production, "", true, false);
    auto sent = transport->take();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "start");

    // With a second enabled phone nothing changes.
    registerPhone("second", Env::production, tokenB, true, true);
    tick();
    transport->take();
    auto before = store().lanes["production"];
    registerPhone("phone", Env::production, "", true, false);
    EXPECT_EQ(store().lanes["production"], before);
}

TEST_F(LiveActivityTest, APhoneShowingTheActivityMakesTheLaneActiveFromNow) {
    withKey();
    start(withSandbox(false));
    tick();
    transport->take();
    registerPhone("p", Env::production, tokenA, true, true);
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0])["aps"]["event"], "update");
    EXPECT_EQ(sent[0].header("apns-priority"), "10");
    EXPECT_EQ(store().lanes["production"].activeSince->timeIntervalSinceReferenceDate,
              Date::fromSystemTime(clock.wallNow()).timeIntervalSinceReferenceDate);
}

TEST_F(LiveActivityTest, HelloAnswer) {
    start();
    auto info = onQueue([&] { return service->channelInfo(Env::production); });
    EXPECT_EQ(info, (msg::LiveActivityInfo{false, "", "Desk", "这台电脑没有推送密钥：把 AuthKey_<Key ID>.p8 放进 " + dir.string() + "，或在 host.json 里打开 rendezvous"}));
    service.reset();
    withKey();
    transport->answer("/1/apps/", 500);
    start(withSandbox(false));
    tick();
    EXPECT_EQ(onQueue([&] { return service->channelInfo(Env::production); }),
              (msg::LiveActivityInfo{false, "", "Desk", "电脑正在准备推送频道"}));
    advance(301);
    tick();
    auto ready = onQueue([&] { return service->channelInfo(Env::production); });
    EXPECT_TRUE(ready.available);
    EXPECT_EQ(ready.channelID, store().lanes["production"].channelID.value());
    EXPECT_FALSE(onQueue([&] { return service->channelInfo(Env::sandbox); }).available);
}

// --- payloads ---

TEST_F(LiveActivityTest, PayloadsByEvent) {
    start();
    deck->set(deckOf({task("a", AgentPhase::running), task("b", AgentPhase::waiting)}));
    tick();
    auto make = [&](LiveActivityService::Event e) { return onQueue([&] { return service->makePayload(e, "CH"); })["aps"]; };
    auto startAps = make(LiveActivityService::Event::start);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    EXPECT_EQ(startAps["timestamp"], now);
    EXPECT_EQ(startAps["stale-date"], now + 1200);
    EXPECT_EQ(startAps["attributes-type"], "AgentActivityAttributes");
    EXPECT_EQ(startAps["attributes"], (json{{"macName", "Desk"}}));
    EXPECT_EQ(startAps["input-push-channel"], "CH");
    EXPECT_EQ(startAps["alert"], (json{{"title", "Desk"}, {"body", "1 个任务在跑，1 个在等你"}}));
    EXPECT_EQ(startAps["content-state"]["updatedAt"], Date::fromSystemTime(clock.wallNow()).timeIntervalSinceReferenceDate);
    EXPECT_EQ(startAps["content-state"]["tasks"].size(), 2u);
    EXPECT_EQ(startAps["content-state"]["tasks"][0]["since"], 1000.0);

    auto update = make(LiveActivityService::Event::update);
    EXPECT_EQ(update.size(), 4u);
    EXPECT_EQ(update["stale-date"], update["timestamp"].get<long long>() + 1200);
    auto end = make(LiveActivityService::Event::end);
    EXPECT_EQ(end.size(), 4u);
    EXPECT_EQ(end["dismissal-date"], end["timestamp"]);
    EXPECT_EQ(end["event"], "end");

    auto counts = [](int running, int waiting) {
        AgentDeckState s;
        s.running = running;
        s.waiting = waiting;
        return LiveActivityService::alertBody(s);
    };
    EXPECT_EQ(counts(0, 0), "Claude / Codex 状态");
    EXPECT_EQ(counts(3, 0), "3 个任务在跑");
    EXPECT_EQ(counts(0, 1), "1 个在等你");
    EXPECT_EQ(counts(2, 1), "2 个任务在跑，1 个在等你");
}

}  // namespace
