#include <algorithm>
#include <future>
#include <gtest/gtest.h>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraHost/Session/HostSession.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Host/Session/SessionFakes.hpp"
#include "support/Settle.hpp"
#include "support/TempDir.hpp"
#include <filesystem>
#include <fstream>

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

// The server's end rules on the manual clock: sessions on fake connections, the privacy screen,
// the display release and the lock recorded in order.
class ServerSessionsTest : public ::testing::Test {
public:
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    TempDir dir{"lumetra-sessions"};
    std::unique_ptr<ConnectionLog> connectionLog;
    NotificationCenter notifications;
    std::shared_ptr<PairingStore> pairing;
    std::shared_ptr<HostServer> server;
    std::mutex lock;
    std::vector<std::string> actions;  // "privacy on", "privacy off", "lock", "release"
    std::vector<ServerEvent> events;

    void SetUp() override {
        connectionLog = std::make_unique<ConnectionLog>(dir.path() / "state", env->manualClock);
        pairing = PairingStore::create(dir.path() / "paired-devices.json", env->manualClock, connectionLog.get(), &notifications);
        HostServer::Environment e;
        e.clock = &env->manualClock;
        e.pairingStore = pairing.get();
        e.connectionLog = connectionLog.get();
        e.notifications = &notifications;
        e.sessions = SessionEnvironment::of(env);
        // Started, it hears of pairing changes; it finds no address to listen on.
        e.ownTailscaleAddress = [] { return std::optional<std::string>(); };
        e.setPrivacyScreen = [this](bool on, std::function<void()> completion) {
            note(on ? "privacy on" : "privacy off");
            if (completion) completion();
        };
        e.releaseVirtualDisplay = [this] { note("release"); };
        e.lockScreen = [this]() -> Status<std::string> {
            note("lock");
            return {};
        };
        server = HostServer::create(HostConfig{}, e);
        server->onEvent = [this](const ServerEvent& ev) {
            std::lock_guard g(lock);
            events.push_back(ev);
        };
    }
    // What the server uses is freed after it; a session's close may hold it a moment longer.
    void TearDown() override { server->stop(); }
    void note(std::string a) {
        std::lock_guard g(lock);
        actions.push_back(std::move(a));
    }
    std::vector<std::string> takeActions() {
        std::lock_guard g(lock);
        return std::exchange(actions, {});
    }

    struct Phone {
        std::shared_ptr<FakeConnection::Shared> wire = std::make_shared<FakeConnection::Shared>();
    };
    // `device`: the paired phone it comes from, as a rendezvous stream names it.
    Phone connect(const std::string& peer, std::optional<std::string> device = std::nullopt) {
        Phone p;
        server->queue().sync([&] {
            server->setUpSession(std::make_unique<FakeConnection>(p.wire), peer, "127.0.0.1", std::nullopt, nullptr,
                                 device);
        });
        settle();
        return p;
    }
    std::string pairPhone(const std::string& name) {
        return pairing->confirmPairing(pairing->beginPairing().key.identity, name)->id;
    }
    void say(Phone& p, const Message& m) {
        FakeConnection::deliver(p.wire, *framed(m));
        settle();
    }
    void hello(Phone& p, SessionOptions options = {}) {
        if (!options.isEmpty()) say(p, msg::SetOptions{options});
        msg::Hello h;
        h.clientName = "phone";
        h.viewport = {1000, 800, 2};
        say(p, h);
    }
    void settle() { test::settle({&server->queue()}, 8, [this] { env->drainMain(); }, 1ms); }
    void advance(Clock::Duration d) {
        for (Clock::Duration done{}; done < d; done += 500ms) {
            env->manualClock.advance(500ms);
            settle();
        }
    }
    template <class T>
    static std::vector<T> sent(Phone& p) {
        std::lock_guard g(p.wire->lock);
        std::vector<T> out;
        for (auto& m : p.wire->sent)
            if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
        return out;
    }
    std::vector<std::string> logLines() {
        (void)connectionLog->lastLineAfterPending();
        std::ifstream in(connectionLog->fileURL());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ') + 1));
        return lines;
    }
    template <class T>
    int count() {
        std::lock_guard g(lock);
        int n = 0;
        for (auto& e : events) n += std::holds_alternative<T>(e);
        return n;
    }
};

TEST_F(ServerSessionsTest, ANewerHelloReplacesTheActiveSessionWithoutEndRules) {
    auto first = connect("first");
    hello(first, SessionOptions::lockOnEnd);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{"privacy off"}));
    auto second = connect("second");
    hello(second, SessionOptions::privacyScreen);
    ASSERT_EQ(sent<msg::Error>(first).size(), 1u);
    EXPECT_EQ(sent<msg::Error>(first)[0].code, ErrorCode::replaced);
    EXPECT_EQ(sent<msg::Error>(first)[0].message, "另一台设备已连接");
    // The replaced session's close neither locks nor touches the privacy screen.
    EXPECT_EQ(takeActions(), (std::vector<std::string>{"privacy on"}));
    EXPECT_EQ(count<serverevent::SessionStarted>(), 2);
    EXPECT_EQ(count<serverevent::SessionEnded>(), 1);
    say(second, msg::Ping{1, 1});
    advance(4s);  // the replaced session's 20 seconds would not matter either: it is not active
    EXPECT_EQ(takeActions(), (std::vector<std::string>{}));
}

// The older phone's session may finish its set-up only after a newer phone's has: the hello
// taken last still wins while its session is there, and the older one is told it was replaced.
// When the newer phone has already gone, nothing is there to win: the older session runs.
struct HelloOrderCase {
    const char* name;
    bool newerGoneFirst;
    friend void PrintTo(const HelloOrderCase& c, std::ostream* os) { *os << c.name; }
};
class HelloOrderTest : public ServerSessionsTest, public ::testing::WithParamInterface<HelloOrderCase> {};

TEST_P(HelloOrderTest, TheNewerHelloWinsWhicheverSessionFinishesItsSetUpFirst) {
    const HelloOrderCase& c = GetParam();
    auto first = connect("first");
    {
        std::lock_guard g(env->lock);
        env->holdLiveActivityInfo = true;
    }
    hello(first);  // taken, its set-up still waiting
    std::function<void()> finishFirst;
    {
        std::lock_guard g(env->lock);
        ASSERT_EQ(env->heldLiveActivityInfo.size(), 1u);
        finishFirst = env->heldLiveActivityInfo[0];
        env->holdLiveActivityInfo = false;
    }
    auto second = connect("second");
    hello(second);
    ASSERT_EQ(count<serverevent::SessionStarted>(), 1);
    if (c.newerGoneFirst) {
        FakeConnection::endStream(second.wire);
        settle();
        ASSERT_EQ(count<serverevent::SessionEnded>(), 1);
    }
    finishFirst();
    settle();
    auto& winner = c.newerGoneFirst ? first : second;
    if (c.newerGoneFirst) {
        EXPECT_TRUE(sent<msg::Error>(first).empty());
        EXPECT_EQ(count<serverevent::SessionStarted>(), 2);
    } else {
        ASSERT_EQ(sent<msg::Error>(first).size(), 1u);
        EXPECT_EQ(sent<msg::Error>(first)[0].code, ErrorCode::replaced);
        EXPECT_TRUE(sent<msg::Error>(second).empty());
        EXPECT_EQ(count<serverevent::SessionStarted>(), 1);
    }
    EXPECT_EQ(count<serverevent::SessionEnded>(), 1);
    // The winner is the active one: its end applies the end rules.
    takeActions();
    FakeConnection::endStream(winner.wire);
    settle();
    advance(21s);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{"privacy off"}));
}

INSTANTIATE_TEST_SUITE_P(Rows, HelloOrderTest,
                         ::testing::Values(HelloOrderCase{"NewerStillThere", false},
                                           HelloOrderCase{"NewerGoneBeforeTheOlderStarted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerSessionsTest, ADroppedSessionGetsTwentySecondsOfGrace) {
    auto phone = connect("phone");
    hello(phone, SessionOptions::lockOnEnd | SessionOptions::privacyScreen);
    takeActions();
    FakeConnection::endStream(phone.wire);
    settle();
    advance(19s);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{}));
    advance(2s);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{"privacy off", "lock"}));
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "locked the screen"), lines.end());
}

TEST_F(ServerSessionsTest, AHelloWithinTheGraceCancelsTheEndRules) {
    auto phone = connect("phone");
    hello(phone, SessionOptions::lockOnEnd);
    takeActions();
    FakeConnection::endStream(phone.wire);
    settle();
    advance(10s);
    auto again = connect("phone");
    hello(again);
    takeActions();
    advance(15s);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{}));
}

TEST_F(ServerSessionsTest, QuittingDuringTheGraceLocksAtOnce) {
    auto phone = connect("phone");
    hello(phone, SessionOptions::lockOnEnd);
    FakeConnection::endStream(phone.wire);
    settle();
    takeActions();
    server->queue().sync([&] { server->lockIfNeededOnQuit(); });
    EXPECT_EQ(takeActions(), (std::vector<std::string>{"lock"}));
}

// A phone removed while its handshake or its hello was on its way says hello after another
// phone's session runs: it is refused before it touches that session, whether its own hello
// finds it removed or the server does.
TEST_F(ServerSessionsTest, ALateHelloOfARemovedPhoneLeavesTheRunningSessionAlone) {
    const std::string refusal = "这部手机没有和这台电脑配对（可能在电脑上被移除了），请重新配对";
    server->start();
    settle();
    for (bool removedBeforeHello : {true, false}) {
        SCOPED_TRACE(removedBeforeHello ? "removed before its hello" : "removed while its hello reaches the server");
        auto a = pairPhone("A"), b = pairPhone("B");
        auto first = connect("A", a);
        hello(first, SessionOptions::privacyScreen);
        takeActions();
        const int started = count<serverevent::SessionStarted>(), ended = count<serverevent::SessionEnded>();
        int videos;
        {
            std::lock_guard g(env->video->lock);
            videos = env->video->made;
        }

        Phone late;
        if (removedBeforeHello) {
            pairing->removeDevice(b);
            settle();
            late = connect("B", b);  // a stream the agent let through before the removal
            hello(late);
            std::lock_guard g(env->video->lock);
            EXPECT_EQ(env->video->made, videos) << "nothing of the screen for it";
        } else {
            // Its hello is answered; the server hears of it only after the removal.
            late = connect("B", b);
            std::promise<void> gate;
            server->queue().async([wait = gate.get_future().share()] { wait.wait(); });
            msg::Hello h;
            h.clientName = "B";
            h.viewport = {1000, 800, 2};
            FakeConnection::deliver(late.wire, *framed(h));
            ASSERT_TRUE(test::waitUntil([&] { return !sent<msg::LiveActivityInfo>(late).empty(); }, 5s));
            pairing->removeDevice(b);
            gate.set_value();
            settle();
        }
        ASSERT_EQ(sent<msg::Error>(late).size(), 1u);
        EXPECT_EQ(sent<msg::Error>(late)[0], (msg::Error{ErrorCode::unauthorized, refusal}));
        EXPECT_TRUE(sent<msg::Error>(first).empty()) << "A's session goes on";
        EXPECT_EQ(count<serverevent::SessionStarted>(), started);
        EXPECT_EQ(count<serverevent::SessionEnded>(), ended);
        EXPECT_EQ(takeActions(), (std::vector<std::string>{})) << "the privacy screen stays as A asked";
        auto lines = logLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "session started: B (127.0.0.1)"), 0);

        // A is still the active session: its end applies the end rules.
        say(first, msg::Bye{});
        EXPECT_EQ(takeActions(), (std::vector<std::string>{"privacy off"}));
        pairing->removeDevice(a);
        settle();
    }
}

// A phone that pairs again through the service with the same key is still paired: its running
// session goes on, and a path set up for it before says hello as the phone it is.
TEST_F(ServerSessionsTest, PairingAgainWithTheSameKeyKeepsThePhonesSessions) {
    server->start();
    settle();
    const std::string hostID = "abcdefghijklmnopqrstuvwxya";
    Bytes key(65, 5);
    key[0] = 0x04;
    Bytes review(32, 3);
    auto pairAgain = [&] {
        return pairing->pairRemote("R", key, Rendezvous::pairingProof(review, hostID, KeyFingerprint::of(key)), hostID,
                                   review);
    };
    auto device = pairAgain();
    ASSERT_TRUE(device);
    auto running = connect("R", device->id);
    hello(running);
    auto path = connect("R", device->id);
    ASSERT_TRUE(pairAgain());
    settle();
    EXPECT_TRUE(sent<msg::Error>(running).empty());
    hello(path);
    EXPECT_TRUE(sent<msg::Error>(path).empty());
    EXPECT_EQ(count<serverevent::SessionStarted>(), 2);
    ASSERT_EQ(sent<msg::Error>(running).size(), 1u);
    EXPECT_EQ(sent<msg::Error>(running)[0].code, ErrorCode::replaced) << "by the newer hello only";
}

// A phone removed while its dropped session's grace runs gets no more of it: the screens are
// given back at once, locked as it asked. Another phone's removal leaves the grace running.
TEST_F(ServerSessionsTest, RemovingTheDroppedPhoneEndsItsGraceAtOnce) {
    struct Case {
        const char* name;
        bool removesTheDroppedPhone;
        SessionOptions options;
        std::vector<std::string> atRemoval;
    };
    const Case cases[] = {
        {"the dropped phone, locking", true, SessionOptions::lockOnEnd | SessionOptions::privacyScreen,
         {"privacy off", "lock"}},
        {"the dropped phone, not locking", true, SessionOptions::privacyScreen, {"privacy off"}},
        {"another phone", false, SessionOptions::lockOnEnd | SessionOptions::privacyScreen, {}},
    };
    server->start();
    settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dropped = pairPhone("dropped"), other = pairPhone("other");
        auto phone = connect("dropped", dropped);
        hello(phone, c.options);
        FakeConnection::endStream(phone.wire);
        settle();
        advance(2s);
        takeActions();
        size_t releases;
        {
            std::lock_guard g(env->lock);
            releases = env->releases.size();
            ASSERT_GE(releases, 1u);
            EXPECT_EQ(env->releases.back().second, 20.0);
        }

        pairing->removeDevice(c.removesTheDroppedPhone ? dropped : other);
        settle();
        EXPECT_EQ(takeActions(), c.atRemoval);
        {
            std::lock_guard g(env->lock);
            if (c.removesTheDroppedPhone) {
                ASSERT_EQ(env->releases.size(), releases + 1);
                EXPECT_EQ(env->releases.back(), std::make_pair(env->releases[releases - 1].first, 0.0))
                    << "its display, at once";
            } else {
                EXPECT_EQ(env->releases.size(), releases);
            }
        }
        advance(19s);
        const std::vector<std::string> atTheGracesEnd = c.removesTheDroppedPhone
                                                            ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"privacy off", "lock"};
        EXPECT_EQ(takeActions(), atTheGracesEnd);
        pairing->removeDevice(c.removesTheDroppedPhone ? other : dropped);
        settle();
        takeActions();
    }
}

TEST_F(ServerSessionsTest, EndKindsApplyTheirRules) {
    struct Case {
        const char* name;
        SessionOptions options;
        std::function<void(ServerSessionsTest&, Phone&)> end;
        std::vector<std::string> actions;
        // The release runs on the session queue, the server's privacy switch on its own: their
        // order is not fixed.
        bool ordered = true;
    };
    const Case cases[] = {
        {"bye with lock", SessionOptions::lockOnEnd, [](auto& t, auto& p) { t.say(p, msg::Bye{}); }, {"privacy off", "lock"}},
        {"bye without lock", {}, [](auto& t, auto& p) { t.say(p, msg::Bye{}); }, {"privacy off"}},
        {"ended on this computer", SessionOptions::lockOnEnd, [](auto& t, auto&) { t.server->disconnectAndRestore(); t.settle(); },
         {"privacy off", "privacy off", "release"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto phone = connect("phone");
        hello(phone, c.options);
        takeActions();
        c.end(*this, phone);
        settle();
        auto actions = takeActions();
        if (!c.ordered) std::sort(actions.begin(), actions.end());
        EXPECT_EQ(actions, c.actions);
    }
}

TEST_F(ServerSessionsTest, DisconnectAndRestoreWithoutASessionStillReleasesTheDisplay) {
    server->disconnectAndRestore();
    settle();
    EXPECT_EQ(takeActions(), (std::vector<std::string>{"privacy off", "release"}));
}

TEST_F(ServerSessionsTest, TheCloseLineGivesTheSessionLength) {
    auto phone = connect("phone");
    hello(phone);
    for (int i = 0; i < 62; ++i) {  // 124 s of a phone that keeps talking
        say(phone, msg::Ping{1, 1});
        advance(2s);
    }
    advance(1s);
    say(phone, msg::Bye{});
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session started: phone (127.0.0.1)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session ended after 2m5s: phone: client ended the session"),
              lines.end());
}

TEST_F(ServerSessionsTest, SessionsWithoutHelloReportOnlyATLSFailure) {
    auto quiet = connect("quiet");
    FakeConnection::endStream(quiet.wire);
    settle();
    EXPECT_EQ(count<serverevent::SessionEnded>(), 0);
    EXPECT_EQ(count<serverevent::Rejected>(), 0);

    FakeConnection::Shared::failTLSNext = true;
    auto intruder = connect("intruder");
    settle();
    EXPECT_EQ(count<serverevent::Rejected>(), 1);
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("rejected 127.0.0.1: TLS 认证失败（未配对或密钥不对）：", 0), 0u) << lines.back();
    std::lock_guard g(lock);
    for (auto& e : events)
        if (auto* r = std::get_if<serverevent::Rejected>(&e)) {
            EXPECT_EQ(r->text, "127.0.0.1：TLS 认证失败（未配对）");
        }
}

TEST_F(ServerSessionsTest, StatisticsOfEverySessionAreRaised) {
    auto first = connect("first");
    hello(first);
    advance(1500ms);
    int ofFirst = count<serverevent::Stats>();
    EXPECT_GE(ofFirst, 1) << "the first session's";
    auto second = connect("second");
    hello(second);  // the first is replaced and closes; the second ticks
    advance(1500ms);
    EXPECT_GE(count<serverevent::Stats>() - ofFirst, 1) << "the second session's";
}

}  // namespace
