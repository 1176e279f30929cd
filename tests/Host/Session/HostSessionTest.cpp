#include <gtest/gtest.h>

#include <future>

#include "LumetraCore/MacKey.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Session/HostSession.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Host/Session/SessionFakes.hpp"
#include "support/Settle.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

class HostSessionTest : public ::testing::Test {
public:
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    std::shared_ptr<FakeConnection::Shared> wire = std::make_shared<FakeConnection::Shared>();
    HostConfig config;
    std::shared_ptr<HostSession> session;
    std::mutex lock;
    int closes = 0, hellos = 0, optionChanges = 0;
    std::optional<std::string> closeReason;
    std::vector<std::string> stats;

    void make(std::optional<std::string> fixedPath = std::nullopt) {
        session = HostSession::create(std::make_unique<FakeConnection>(wire), "phone", "127.0.0.1", config,
                                      std::move(fixedPath), SessionEnvironment::of(env));
        session->onClose = [this](HostSession&, const std::optional<std::string>& reason) {
            std::lock_guard g(lock);
            ++closes;
            closeReason = reason;
        };
        session->onHello = [this](HostSession&) { ++hellos; };
        session->onOptionsChanged = [this](HostSession&) { ++optionChanges; };
        session->onStats = [this](const std::string& line) {
            std::lock_guard g(lock);
            stats.push_back(line);
        };
        session->start();
        settle();
    }
    void settle() { test::settle({&session->queue()}, 6, [this] { env->drainMain(); }); }
    void deliver(const Message& m) {
        FakeConnection::deliver(wire, *framed(m));
        settle();
    }
    msg::Hello hello(std::uint16_t version = 5) {
        msg::Hello h;
        h.version = version;
        h.clientName = "test phone";
        h.viewport = {1170, 2532, 3};
        return h;
    }
    template <class T>
    std::vector<T> sent() {
        std::lock_guard g(wire->lock);
        std::vector<T> out;
        for (auto& m : wire->sent)
            if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
        return out;
    }
    std::vector<MessageType> sentTypes() {
        std::lock_guard g(wire->lock);
        std::vector<MessageType> out;
        for (auto& m : wire->sent) out.push_back(messageType(m));
        return out;
    }
    void advance(Clock::Duration d) {
        // Step in small slices so timer work and the hops it makes interleave as in real time.
        auto step = 100ms;
        for (Clock::Duration done{}; done < d; done += step) {
            env->manualClock.advance(step);
            settle();
        }
    }
};

TEST_F(HostSessionTest, ValidHelloAnswersHelloAckThenLiveActivityInfoBeforeAnythingElse) {
    make();
    deliver(hello());
    auto types = sentTypes();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], MessageType::helloAck);
    EXPECT_EQ(types[1], MessageType::liveActivityInfo);
    EXPECT_EQ(sent<msg::HelloAck>()[0].version, 5);
    EXPECT_EQ(sent<msg::HelloAck>()[0].hostName, "test-host");
    EXPECT_EQ(sent<msg::LiveActivityInfo>()[0].note, "电脑正在准备推送频道");
    EXPECT_TRUE(session->saidHello());
    EXPECT_EQ(hellos, 1);
    EXPECT_EQ(env->video->made, 1);
    // The loopback test mode reports its path once.
    ASSERT_EQ(sent<msg::PathInfo>().size(), 1u);
    EXPECT_EQ(sent<msg::PathInfo>()[0].text, "本机测试");
}

struct RefusedHello {
    const char* name;
    std::uint16_t version;
    bool capture, inject, pairingOnly;
    ErrorCode code;
    const char* text;
};

TEST_F(HostSessionTest, RefusedHellosSendTheErrorThenClose) {
    const RefusedHello cases[] = {
        {"old version", 4, true, true, false, ErrorCode::versionMismatch,
         "主机协议版本是 v5，客户端是 v4，请把两边都更新到最新版"},
        {"screen not readable", 5, false, true, false, ErrorCode::permissionsMissing,
         "这台电脑上的 Lumetra Host 没有 X 显示可以给你看，请在电脑的 X11 桌面会话里运行它"},
        {"no XTEST", 5, true, false, false, ErrorCode::permissionsMissing,
         "这台电脑的 X 显示没有 XTEST 扩展，Lumetra Host 无法发送键盘和鼠标输入"},
        {"neither", 5, false, false, false, ErrorCode::permissionsMissing,
         "这台电脑上的 Lumetra Host 没有 X 显示可以给你看，请在电脑的 X11 桌面会话里运行它"},
        {"pairing key only", 5, true, true, true, ErrorCode::unauthorized, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env = std::make_shared<FakeEnvironment>();
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        env->capture = c.capture;
        env->inject = c.inject;
        session = HostSession::create(std::make_unique<FakeConnection>(wire), "phone", "127.0.0.1", config,
                                      std::nullopt, SessionEnvironment::of(env));
        if (c.pairingOnly) wire->identity = "pair-0123456789abcdef";
        session->onClose = [this](HostSession&, const std::optional<std::string>& r) {
            ++closes;
            closeReason = r;
        };
        session->start();
        settle();
        deliver(hello(c.version));
        auto errors = sent<msg::Error>();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, c.code);
        if (c.text) {
            EXPECT_EQ(errors[0].message, c.text);
        }
        EXPECT_TRUE(sent<msg::HelloAck>().empty());
        EXPECT_FALSE(session->saidHello());
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(closeReason, errors[0].message);
        EXPECT_EQ(session->endKind(), HostSession::EndKind::failed);
    }
}

TEST_F(HostSessionTest, PingIsAnsweredEvenBeforeHelloButInputIsNot) {
    make();
    deliver(msg::Ping{9, 123});
    deliver(msg::MouseMove{5, 5});
    deliver(msg::Text{"hi"});
    deliver(msg::PasteText{"secret", true});
    ASSERT_EQ(sent<msg::Pong>().size(), 1u);
    EXPECT_EQ(sent<msg::Pong>()[0], (msg::Pong{9, 123}));
    // A pong measures the link: it never waits behind video.
    {
        std::lock_guard g(wire->lock);
        EXPECT_EQ(wire->sentAhead, 1);
    }
    EXPECT_TRUE(env->input->events.empty());
    EXPECT_EQ(env->clipboardText, "");
    deliver(hello());
    deliver(msg::MouseMove{5, -3});
    deliver(msg::Key{0, true, KeyModifiers::shift});
    EXPECT_EQ(env->input->events, (std::vector<std::string>{"move 5,-3", "key 0 down mods 1"}));
}

TEST_F(HostSessionTest, OptionsBeforeHelloAreStoredWithoutTellingTheServer) {
    make();
    deliver(msg::SetOptions{SessionOptions::lockOnEnd});
    EXPECT_EQ(optionChanges, 0);
    EXPECT_TRUE(session->options().contains(SessionOptions::lockOnEnd));
    deliver(hello());
    deliver(msg::SetOptions{SessionOptions::privacyScreen});
    EXPECT_EQ(optionChanges, 1);
    EXPECT_EQ(session->options(), SessionOptions::privacyScreen);
}

TEST_F(HostSessionTest, EndsAndTheirCloseRules) {
    struct Case {
        const char* name;
        std::function<void(HostSessionTest&)> end;
        HostSession::EndKind kind;
        std::optional<std::string> reason;
        double release;
    };
    const Case cases[] = {
        {"bye", [](HostSessionTest& t) { t.deliver(msg::Bye{}); }, HostSession::EndKind::userEnded,
         "client ended the session", 0.0},
        {"end of stream", [](HostSessionTest& t) { FakeConnection::endStream(t.wire); t.settle(); },
         HostSession::EndKind::dropped, "client disconnected", 20.0},
        {"replaced", [](HostSessionTest& t) { t.session->replace(); t.settle(); }, HostSession::EndKind::replaced,
         "replaced by a new session", 20.0},
        {"ended on this computer", [](HostSessionTest& t) { t.session->endFromMac(nullptr); t.settle(); },
         HostSession::EndKind::endedOnMac, "disconnected on this computer", 0.0},
        {"garbage", [](HostSessionTest& t) { FakeConnection::deliver(t.wire, Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF}); t.settle(); },
         HostSession::EndKind::dropped, std::nullopt, 20.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env = std::make_shared<FakeEnvironment>();
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        closeReason.reset();
        make();
        deliver(hello());
        c.end(*this);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(session->endKind(), c.kind);
        if (c.reason) {
            EXPECT_EQ(closeReason, c.reason);
        } else {
            ASSERT_TRUE(closeReason);
            EXPECT_EQ(closeReason->rfind("protocol error: ", 0), 0u) << *closeReason;
        }
        ASSERT_EQ(env->releases.size(), 1u);
        EXPECT_EQ(env->releases[0].second, c.release);
        EXPECT_EQ(env->input->releaseAll, 1);
        EXPECT_GE(env->video->stopped, 1);
        // A second end does nothing.
        session->replace();
        settle();
        EXPECT_EQ(closes, 1);
    }
}

// Removing paired phones ends only the sessions of a removed device: a TLS session by its PSK
// identity, a rendezvous one by the phone it came from, judged against the pairing store as it is
// after the change. Sessions of no device (plain TCP, as with pairing off or the loopback test
// mode) and of the pending pairing key stay, as does a device still paired, also one that paired
// again with the same key. The removed one is told the refusal, with no frame after it, and gives
// the display back at once.
TEST_F(HostSessionTest, RemovalEndsOnlyTheSessionsOfARemovedDevice) {
    enum class Phone { tailscale, rendezvous, none, pairingKey };
    enum class Change { removed, anotherRemoved, pairedAgain };
    struct Case {
        const char* name;
        Phone phone;
        Change change;  // for a session of no device, `removed` removes every phone
        bool ends;
    };
    const Case cases[] = {
        {"TLS, removed", Phone::tailscale, Change::removed, true},
        {"rendezvous, removed", Phone::rendezvous, Change::removed, true},
        {"TLS, another phone removed", Phone::tailscale, Change::anotherRemoved, false},
        {"rendezvous, another phone removed", Phone::rendezvous, Change::anotherRemoved, false},
        {"paired again with the same key: the session goes on", Phone::rendezvous, Change::pairedAgain, false},
        {"no device", Phone::none, Change::removed, false},
        {"pairing key", Phone::pairingKey, Change::removed, false},
    };
    const std::string refusal = "这部手机没有和这台电脑配对（可能在电脑上被移除了），请重新配对";
    const std::string hostID = "abcdefghijklmnopqrstuvwxya";
    Bytes phoneKey(65, 7);
    phoneKey[0] = 0x04;
    const Bytes review(32, 1);
    TempDir dir{"lumetra-removal"};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env = std::make_shared<FakeEnvironment>();
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        auto store = PairingStore::create(dir.path() / ("paired-" + std::to_string(row++) + ".json"), env->manualClock);
        auto pairRemote = [&] {
            return store->pairRemote("phone", phoneKey, Rendezvous::pairingProof(review, hostID, KeyFingerprint::of(phoneKey)),
                                     hostID, review);
        };
        const std::string other = store->confirmPairing(store->beginPairing().key.identity, "other")->id;
        std::optional<std::string> own, device;
        if (c.phone == Phone::tailscale) own = wire->identity = store->confirmPairing(store->beginPairing().key.identity, "phone")->id;
        if (c.phone == Phone::rendezvous) own = device = pairRemote()->id;
        if (c.phone == Phone::pairingKey) wire->identity = store->beginPairing().key.identity;
        session = HostSession::create(std::make_unique<FakeConnection>(wire), "phone", "127.0.0.1", config,
                                      std::nullopt, SessionEnvironment::of(env), device);
        session->onClose = [this](HostSession&, const std::optional<std::string>& r) {
            ++closes;
            closeReason = r;
        };
        session->start();
        settle();
        if (c.phone != Phone::pairingKey) {
            deliver(hello());
            ASSERT_TRUE(session->saidHello());
            env->video->callbacks.onFrame(true, 1, Bytes(100, 1));
            settle();
        }
        switch (c.change) {
            case Change::removed: store->removeDevice(own.value_or(other)); break;
            case Change::anotherRemoved: store->removeDevice(other); break;
            case Change::pairedAgain: ASSERT_TRUE(pairRemote()); break;
        }
        std::vector<std::string> paired;
        for (const auto& d : store->devices()) paired.push_back(d.id);
        session->endUnlessPaired(paired, refusal);
        settle();
        // Frames the encoder still hands over after the end go nowhere.
        if (env->video->callbacks.onFrame) env->video->callbacks.onFrame(false, 2, Bytes(100, 1));
        settle();
        if (!c.ends) {
            EXPECT_EQ(closes, 0);
            EXPECT_TRUE(sent<msg::Error>().empty());
            continue;
        }
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(closeReason, "paired phone removed");
        EXPECT_EQ(session->endKind(), HostSession::EndKind::unpaired);
        std::lock_guard g(wire->lock);
        ASSERT_FALSE(wire->sent.empty());
        EXPECT_EQ(wire->sent.back(), Message(msg::Error{ErrorCode::unauthorized, refusal}));
        EXPECT_EQ(std::count_if(wire->sent.begin(), wire->sent.end(),
                                [](const Message& m) { return std::holds_alternative<msg::VideoFrame>(m); }),
                  1);
        ASSERT_EQ(env->releases.size(), 1u);
        EXPECT_EQ(env->releases[0].second, 0.0);
    }
}

TEST_F(HostSessionTest, SilenceEndsTheSessionUnlessTheTickItselfWasLate) {
    make();
    deliver(hello());
    advance(4s);
    EXPECT_EQ(closes, 0);
    deliver(msg::Ping{1, 1});
    advance(5s);
    EXPECT_EQ(closes, 0);
    advance(1500ms);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(closeReason, "client stopped responding");
    EXPECT_EQ(session->endKind(), HostSession::EndKind::dropped);
    EXPECT_TRUE(sent<msg::Error>().empty());
}

TEST_F(HostSessionTest, ALateTickForgivesTheSilence) {
    make();
    deliver(hello());
    // The whole minute passes in one step: the first tick after it sees a gap above 2.5 s.
    env->manualClock.skip(60s);
    advance(100ms);
    EXPECT_EQ(closes, 0);
    advance(4s);
    EXPECT_EQ(closes, 0);
    advance(2s);
    EXPECT_EQ(closes, 1);
}

// A video queue that stays full ends the session only when the phone takes nothing: a phone
// that goes on acknowledging, however slowly, is on a slow path and loses frames instead.
TEST_F(HostSessionTest, AFullVideoQueueEndsTheSessionOnlyWhenThePhoneStopsTakingData) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> acknowledged;  // none: the connection does not tell
        std::uint64_t risePerSecond;
        bool ends;
    };
    for (const Case& c : {Case{"no figure", std::nullopt, 0, true}, Case{"acknowledging", 0, 1200, false},
                          Case{"acknowledging nothing", 5000, 0, true}}) {
        SCOPED_TRACE(c.name);
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        closeReason.reset();
        wire->acknowledged = c.acknowledged;
        make();
        deliver(hello());
        wire->holdSends = true;
        for (int i = 0; i < 4; ++i) env->video->callbacks.onFrame(true, 1, Bytes(400'000, 1));  // past the bound
        settle();
        for (int second = 0; second < 8; ++second) {
            deliver(msg::Ping{std::uint32_t(second), 1});
            {
                std::lock_guard g(wire->lock);
                if (wire->acknowledged) *wire->acknowledged += c.risePerSecond;
            }
            advance(1s);
        }
        EXPECT_EQ(closes, c.ends ? 1 : 0);
        EXPECT_EQ(closeReason, c.ends ? std::optional<std::string>("the phone stopped reading: video queue full for 5 seconds")
                                      : std::nullopt);
        session->endFromMac([] {});
        settle();
        FakeConnection::releaseHeldSends(wire);
        settle();
        session.reset();
    }
}

TEST_F(HostSessionTest, IdleTimeoutTextAndEnd) {
    struct Case {
        double minutes;
        const char* text;
    } cases[] = {{15, "超过 15 分钟没有操作，已自动断开"}, {0.5, "超过 30 秒没有操作，已自动断开"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        env = std::make_shared<FakeEnvironment>();
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        config.idleTimeoutMinutes = c.minutes;
        make();
        deliver(hello());
        auto limit = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(c.minutes * 60));
        for (Clock::Duration done{}; done < limit + 2s; done += 3s) {
            deliver(msg::Ping{1, 1});  // alive, but no input
            advance(3s);
        }
        ASSERT_EQ(closes, 1);
        ASSERT_EQ(sent<msg::Error>().size(), 1u);
        EXPECT_EQ(sent<msg::Error>()[0].code, ErrorCode::idleTimeout);
        EXPECT_EQ(sent<msg::Error>()[0].message, c.text);
        EXPECT_EQ(session->endKind(), HostSession::EndKind::idle);
        EXPECT_EQ(env->releases.at(0).second, 0.0);
    }
}

TEST_F(HostSessionTest, StatisticsLineCountsTheLastSecond) {
    make();
    deliver(hello());
    advance(1s);
    {
        std::lock_guard g(lock);
        ASSERT_FALSE(stats.empty());
        EXPECT_EQ(stats.back(), "跟随手机 800×1730 · 0 fps · 0.0/12.0 Mbps · 丢帧 0 · 本机测试");
    }
}

// With two sends in flight the encoder waits; what it had already made still goes out, up to
// four in flight, and past that a frame is dropped and the stream waits for a key frame.
TEST_F(HostSessionTest, BackPressureStopsTheEncoderAndDropsOnlyPastWhatItHadMade) {
    make();
    deliver(hello());
    wire->holdSends = true;
    auto frame = [&](bool key) {
        env->video->callbacks.onFrame(key, 1, Bytes(100, 1));
        settle();
    };
    auto mayEncode = [&] { return env->video->callbacks.mayEncode(); };
    frame(true);
    frame(false);  // two in flight now
    EXPECT_FALSE(mayEncode());
    frame(false);
    frame(false);  // made before the encoder stopped: sent as well
    EXPECT_EQ(sent<msg::VideoFrame>().size(), 4u);
    EXPECT_EQ(env->video->keyframeRequests, 0);
    frame(false);  // dropped, keyframe asked for
    frame(false);  // dropped while waiting
    EXPECT_EQ(sent<msg::VideoFrame>().size(), 4u);
    EXPECT_EQ(env->video->keyframeRequests, 1);
    FakeConnection::releaseHeldSends(wire);
    settle();
    EXPECT_TRUE(mayEncode());
    frame(false);  // still waiting for a keyframe
    EXPECT_EQ(sent<msg::VideoFrame>().size(), 4u);
    frame(true);
    frame(false);
    EXPECT_EQ(sent<msg::VideoFrame>().size(), 6u);
    advance(1s);
    std::lock_guard g(lock);
    ASSERT_FALSE(stats.empty());
    EXPECT_NE(stats.back().find("丢帧 3"), std::string::npos) << stats.back();
}

TEST_F(HostSessionTest, CaptureSurvivesTwoStopsAndTheThirdEndsTheSession) {
    make();
    deliver(hello());
    for (int i = 0; i < 2; ++i) {
        auto onError = env->video->callbacks.onError;
        onError("display gone");
        settle();
        EXPECT_EQ(closes, 0);
    }
    EXPECT_EQ(env->video->made, 3);
    // A late error of a superseded streamer is dropped by its generation.
    env->video->callbacks.onError("display gone");
    settle();
    ASSERT_EQ(closes, 1);
    EXPECT_EQ(sent<msg::Error>().at(0).code, ErrorCode::internalError);
    EXPECT_EQ(sent<msg::Error>().at(0).message, "屏幕采集已停止：display gone");
}

TEST_F(HostSessionTest, CaptureThatEndsWithTheScreenUnreadableSaysSo) {
    make();
    deliver(hello());
    env->capture = false;
    for (int i = 0; i < 3; ++i) {
        env->video->callbacks.onError("display gone");
        settle();
    }
    ASSERT_EQ(closes, 1);
    EXPECT_EQ(sent<msg::Error>().at(0).code, ErrorCode::permissionsMissing);
    EXPECT_EQ(sent<msg::Error>().at(0).message,
              "屏幕采集已停止：这台电脑上的 Lumetra Host 没有 X 显示可以给你看，请在电脑的 X11 桌面会话里运行它");
}

TEST_F(HostSessionTest, StaleStreamerCallbacksAreDropped) {
    make();
    deliver(hello());
    auto old = env->video->callbacks;
    deliver(msg::SetDisplay{DisplaySettings{DisplayMode::mirrorMain, 1.25f, 0}});  // restarts video
    EXPECT_EQ(env->video->made, 2);
    old.onError("late failure of the old capture");
    old.onFrame(true, 1, Bytes(10, 0));
    settle();
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(sent<msg::VideoFrame>().empty());
}

TEST_F(HostSessionTest, AStartThatFailsAfterItsStreamerWasReplacedIsIgnored) {
    env->video->holdStarts = true;
    make();
    deliver(hello());
    deliver(msg::SetDisplay{DisplaySettings{DisplayMode::mirrorMain, 1.25f, 0}});  // a second streamer
    ASSERT_EQ(env->video->heldStarts.size(), 2u);
    env->video->heldStarts[0](SessionVideo::StartError{"cancelled", false});
    settle();
    EXPECT_EQ(closes, 0);
    env->video->heldStarts[1](SessionVideo::StartError{"no display", false});
    settle();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(sent<msg::Error>().at(0).message, "无法开始屏幕采集：no display");
    env->video->heldStarts.clear();  // each completion holds its streamer, which holds the record
}

// The virtual display is made on the display's queue; the session answers meanwhile, and an
// answer that comes after the phone switched to mirroring (or after the close) is dropped.
TEST_F(HostSessionTest, ALateVirtualDisplayAnswerIsDropped) {
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst);
        env = std::make_shared<FakeEnvironment>();
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        env->holdDisplayAnswers = true;
        make();
        deliver(hello());
        ASSERT_EQ(env->heldDisplayAnswers.size(), 1u);
        deliver(msg::Ping{3, 3});
        EXPECT_EQ(sent<msg::Pong>().size(), 1u);
        EXPECT_EQ(env->video->made, 0);
        if (closeFirst) {
            deliver(msg::Bye{});
            EXPECT_EQ(closes, 1);
        } else {
            deliver(msg::SetDisplay{DisplaySettings{DisplayMode::mirrorMain, 1.25f, 0}});
            ASSERT_EQ(env->video->made, 1);
            EXPECT_EQ(env->video->lastParameters.displayID, 1u);
        }
        env->heldDisplayAnswers[0]();
        settle();
        EXPECT_EQ(env->video->made, closeFirst ? 0 : 1);
        EXPECT_EQ(env->video->lastParameters.displayID, closeFirst ? 0u : 1u);
    }
}

TEST_F(HostSessionTest, APeerThatNeverSaysHelloIsClosed) {
    make();
    advance(9s);
    EXPECT_EQ(closes, 0);
    advance(2s);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(closeReason, "no hello within 10 seconds");
}

TEST_F(HostSessionTest, PairingWithAValidCodeClosesHalfASecondAfterTheResult) {
    env->pairing = PairedDevice{"dev-abc", Bytes(32, 7)};
    make();
    deliver(msg::PairRequest{"pair-123", "My Phone"});
    ASSERT_EQ(sent<msg::PairResult>().size(), 1u);
    EXPECT_EQ(sent<msg::PairResult>()[0].deviceID, "dev-abc");
    EXPECT_EQ(sent<msg::PairResult>()[0].hostName, "test-host");
    EXPECT_EQ(env->logLines, (std::vector<std::string>{"paired My Phone as dev-abc (phone)"}));
    advance(400ms);
    EXPECT_EQ(closes, 0);
    advance(200ms);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(closeReason, "paired");
    EXPECT_EQ(session->endKind(), HostSession::EndKind::paired);
}

TEST_F(HostSessionTest, APairingResultNamesTheComputerWhenTheSystemGivesNoName) {
    env->pairing = PairedDevice{"dev-abc", Bytes(32, 7)};
    env->name = "";
    make();
    deliver(msg::PairRequest{"pair-123", "My Phone"});
    ASSERT_EQ(sent<msg::PairResult>().size(), 1u);
    EXPECT_EQ(sent<msg::PairResult>()[0].hostName, "电脑");
}

TEST_F(HostSessionTest, PairingRefusals) {
    const std::string usedUp =
        "配对码已过期或已经用过。请在电脑上 Lumetra Host 的面板里重新点「配对新手机」再扫一次；没有面板时，"
        "重新启动 lumetra-host 换一个新链接";
    // No pending pairing; a message naming another identity than the handshake proved; a
    // pairing the store accepted but could not write.
    enum class Case { nothingPending, wrongIdentity, notSaved };
    struct Row {
        Case what;
        ErrorCode code;
        std::string message;
    };
    for (const auto& row : std::vector<Row>{
             {Case::nothingPending, ErrorCode::unauthorized, usedUp},
             {Case::wrongIdentity, ErrorCode::unauthorized, usedUp},
             {Case::notSaved, ErrorCode::internalError,
              "电脑无法保存配对：磁盘已满（No space left on device）。在电脑上解决之后，用同一个配对链接再试一次"}}) {
        SCOPED_TRACE(static_cast<int>(row.what));
        env = std::make_shared<FakeEnvironment>();
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        if (row.what == Case::wrongIdentity) env->pairing = PairedDevice{"dev-abc", Bytes(32, 7)};
        if (row.what == Case::notSaved) env->pairingNotSaved = std::make_error_code(std::errc::no_space_on_device);
        session = HostSession::create(std::make_unique<FakeConnection>(wire), "phone", "127.0.0.1", config,
                                      std::nullopt, SessionEnvironment::of(env));
        if (row.what == Case::wrongIdentity) wire->identity = "pair-real";
        session->onClose = [this](HostSession&, const std::optional<std::string>&) { ++closes; };
        session->start();
        settle();
        deliver(msg::PairRequest{"pair-other", "My Phone"});
        ASSERT_EQ(sent<msg::Error>().size(), 1u);
        EXPECT_EQ(sent<msg::Error>()[0].code, row.code);
        EXPECT_EQ(sent<msg::Error>()[0].message, row.message);
        EXPECT_TRUE(sent<msg::PairResult>().empty());
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(session->endKind(), HostSession::EndKind::failed);
        EXPECT_TRUE(env->logLines.empty() || env->logLines.back().find("paired ") != 0) << "no pairing logged";
    }
}

TEST_F(HostSessionTest, PasteWritesTheClipboardAndPressesPasteShortly) {
    make();
    deliver(hello());
    deliver(msg::PasteText{"hello there", true});
    EXPECT_EQ(env->clipboardText, "hello there");
    EXPECT_TRUE(env->input->events.empty());
    advance(100ms);
    EXPECT_EQ(env->input->events, (std::vector<std::string>{"key 9 down mods 8", "key 9 up mods 8"}));
}

TEST_F(HostSessionTest, ClipboardTextGoesToThePhone) {
    make();
    deliver(hello());
    ASSERT_TRUE(env->clipboardChanged);
    env->clipboardChanged("copied on the computer");
    settle();
    ASSERT_EQ(sent<msg::Clipboard>().size(), 1u);
    EXPECT_EQ(sent<msg::Clipboard>()[0].text, "copied on the computer");
}

TEST_F(HostSessionTest, RateAdaptationRetunesTheEncoder) {
    make();
    deliver(hello());
    deliver(msg::ClientReport{30, 60});
    deliver(msg::ClientReport{200, 60});  // 170 ms above the baseline: congestion
    std::lock_guard g(env->video->lock);
    ASSERT_FALSE(env->video->bitrates.empty());
    EXPECT_LT(env->video->bitrates.back(), 12'000'000);
}

}  // namespace

namespace {
Bytes framesOf(const std::vector<Message>& messages) {
    Bytes out;
    for (auto& m : messages) {
        auto f = framed(m);
        out.insert(out.end(), f->begin(), f->end());
    }
    return out;
}
}  // namespace

// Input is made for a peer that said hello, never for one that only connected.
TEST_F(HostSessionTest, InputIsMadeAtHelloNotAtConnect) {
    make();
    deliver(msg::Ping{1, 1});
    EXPECT_EQ(env->input->made, 0);
    deliver(hello());
    EXPECT_EQ(env->input->made, 1);
}

// A flood of moves and viewports in one read is applied as a few updates with exact totals;
// what follows the flood (a click, a ping) keeps its place.
TEST_F(HostSessionTest, FloodsOfMovesAndViewportsAreCoalesced) {
    make();
    auto h = hello();
    h.display.mode = DisplayMode::mirrorMain;
    deliver(h);
    std::vector<Message> flood;
    for (int i = 0; i < 1000; ++i) flood.push_back(msg::MouseMove{1, 2});
    flood.push_back(msg::MouseMove{NAN, 5});  // counted, not moved
    flood.push_back(msg::MouseButton{MouseButton::left, true, 1});
    flood.push_back(msg::MouseMove{-4, 0});
    for (std::uint32_t i = 1; i <= 3000; ++i) flood.push_back(msg::SetViewport{{i, 2000, 3}});
    flood.push_back(msg::Ping{7, 7});
    FakeConnection::deliver(wire, framesOf(flood));
    // The flood takes some turns of the session queue; the ping at its end shows it is done.
    for (int i = 0; i < 500 && sent<msg::Pong>().empty(); ++i) settle();
    settle();
    {
        std::lock_guard g(env->input->lock);
        std::vector<std::string> want{"1001 moves", "button 0 down", "move -4,0"};
        EXPECT_EQ(env->input->events, want);
    }
    ASSERT_EQ(sent<msg::Pong>().size(), 1u);
    std::lock_guard g(env->video->lock);
    ASSERT_FALSE(env->video->viewports.empty());
    EXPECT_EQ(env->video->viewports.size(), 1u);
    EXPECT_EQ(env->video->viewports.back().widthPx, 3000u);
}

// Input waits in the poster's buffer until a flush: each turn of a flood ends with one, after
// all of that turn's input, and so does the paste shortcut pressed from a timer.
TEST_F(HostSessionTest, EachTurnsInputIsFlushedOnceAtItsEnd) {
    make();
    deliver(hello());
    {
        std::lock_guard g(env->input->lock);
        env->input->flushes.clear();
    }
    std::vector<Message> burst;
    const std::size_t count = 2 * HostSession::messagesPerTurn + 10;
    for (std::size_t i = 0; i < count; ++i) burst.push_back(msg::Key{0, i % 2 == 0, {}});
    burst.push_back(msg::Ping{3, 3});
    FakeConnection::deliver(wire, framesOf(burst));
    for (int i = 0; i < 50 && sent<msg::Pong>().empty(); ++i) settle();
    settle();
    {
        std::lock_guard g(env->input->lock);
        EXPECT_EQ(env->input->events.size(), count);
        auto turn = HostSession::messagesPerTurn;
        EXPECT_EQ(env->input->flushes, (std::vector<std::size_t>{turn, 2 * turn, count}));
        env->input->flushes.clear();
    }
    deliver(msg::PasteText{"x", true});
    advance(100ms);
    std::lock_guard g(env->input->lock);
    ASSERT_FALSE(env->input->flushes.empty());
    EXPECT_EQ(env->input->flushes.back(), count + 2);
}

// Pastes that come faster than the main queue takes them do not wait there side by side (each
// may be 16 MiB): the last one is written, and the paste key is pressed when any asked for it.
TEST_F(HostSessionTest, PastesFasterThanTheMainQueueLeaveOnlyTheLastWaiting) {
    make();
    deliver(hello());
    int writes = 0;
    env->clipboardWrites = &writes;
    std::promise<void> busy;
    env->onMainQueue([done = busy.get_future().share()] { done.wait(); });  // the main queue is busy
    FakeConnection::deliver(wire, framesOf({msg::PasteText{"first", false}, msg::PasteText{"second", true},
                                            msg::PasteText{"third", false}}));
    for (int i = 0; i < 4; ++i) session->queue().sync([] {});
    busy.set_value();
    settle();
    EXPECT_EQ(env->clipboardText, "third");
    EXPECT_EQ(writes, 1);
    advance(100ms);
    std::lock_guard g(env->input->lock);
    EXPECT_EQ(env->input->events, (std::vector<std::string>{"key 9 down mods 8", "key 9 up mods 8"}));
}

// Input that falls behind holds the inbox: reading goes on, so pings are still answered, also
// behind a large text, while the input keeps its order; what was held is handled once the
// input has caught up.
TEST_F(HostSessionTest, InputThatFallsBehindHoldsTheInboxButNotThePongs) {
    make();
    deliver(hello());
    {
        std::lock_guard g(env->input->lock);
        env->input->backlogged = true;
    }
    FakeConnection::deliver(wire, framesOf({msg::Key{0, true, {}}, msg::Key{0, false, {}}, msg::Ping{4, 4}}));
    settle();
    deliver(msg::Ping{5, 5});
    EXPECT_EQ(sent<msg::Pong>(), (std::vector<msg::Pong>{{4, 4}, {5, 5}}));
    std::string big(4 << 20, 'x');  // more than the one mebibyte that used to stop reading
    deliver(msg::Text{big});
    deliver(msg::Ping{6, 6});
    EXPECT_EQ(sent<msg::Pong>(), (std::vector<msg::Pong>{{4, 4}, {5, 5}, {6, 6}}));
    EXPECT_EQ(closes, 0);
    std::function<void()> resume;
    {
        std::lock_guard g(env->input->lock);
        EXPECT_TRUE(env->input->events.empty());
        env->input->backlogged = false;
        resume = std::exchange(env->input->resume, nullptr);
    }
    ASSERT_TRUE(resume);
    resume();
    settle();
    std::lock_guard g(env->input->lock);
    EXPECT_EQ(env->input->events, (std::vector<std::string>{"key 0 down mods 0", "key 0 up mods 0", "type " + big}));
}

// A phone that leaves while its input is held is noticed at once, whichever way it leaves: the
// session ends, what still waits is dropped (here and in the input), then held keys are let go.
TEST_F(HostSessionTest, APhoneThatLeavesWhileItsInputIsHeldEndsTheSessionAtOnce) {
    struct Case {
        const char* name;
        std::function<void(HostSessionTest&)> leave;
        std::string reason;
        HostSession::EndKind endKind;
    };
    const std::vector<Case> cases = {
        {"end of stream", [](HostSessionTest& t) { FakeConnection::endStream(t.wire); }, "client disconnected",
         HostSession::EndKind::dropped},
        {"receive error", [](HostSessionTest& t) { FakeConnection::failReceive(t.wire, "connection reset"); },
         "receive failed: connection reset", HostSession::EndKind::dropped},
        {"bye", [](HostSessionTest& t) { FakeConnection::deliver(t.wire, *framed(msg::Bye{})); },
         "client ended the session", HostSession::EndKind::userEnded},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        env = std::make_shared<FakeEnvironment>();
        wire = std::make_shared<FakeConnection::Shared>();
        closes = 0;
        make();
        deliver(hello());
        {
            std::lock_guard g(env->input->lock);
            env->input->backlogged = true;
        }
        FakeConnection::deliver(wire, framesOf({msg::Key{MacKey::control, true, {}}, msg::Text{"typed on and on"}}));
        settle();
        c.leave(*this);
        settle();
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(closeReason, c.reason);
        EXPECT_EQ(session->endKind(), c.endKind);
        {
            std::lock_guard g(env->input->lock);
            EXPECT_TRUE(env->input->events.empty());
            EXPECT_EQ(env->input->discarded, 1);
            EXPECT_EQ(env->input->releaseAll, 1);
            env->input->backlogged = false;
        }
        // A late resume of the held input finds the session closed.
        std::function<void()> resume;
        {
            std::lock_guard g(env->input->lock);
            resume = std::exchange(env->input->resume, nullptr);
        }
        if (resume) resume();
        settle();
        std::lock_guard g(env->input->lock);
        EXPECT_TRUE(env->input->events.empty());
    }
}

// What a phone may have waiting while its input is held is bounded: far past it, the session
// ends as flooding instead of holding ever more.
TEST_F(HostSessionTest, APhoneThatSendsFarMoreThanCanBeAppliedIsEnded) {
    make();
    deliver(hello());
    {
        std::lock_guard g(env->input->lock);
        env->input->backlogged = true;
    }
    const std::string text(FrameDecoder::maxPayloadSize - 64, 'x');
    const auto frame = *framed(msg::Text{text});
    std::size_t sentBytes = 0;
    for (; sentBytes <= HostSession::heldInputLimit && closes == 0; sentBytes += frame.size()) {
        FakeConnection::deliver(wire, frame);
        settle();
        deliver(msg::Ping{1, 1});
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(closeReason, "too much input waiting");
    EXPECT_EQ(session->endKind(), HostSession::EndKind::failed);
    EXPECT_GT(sentBytes, HostSession::heldInputLimit);
    EXPECT_LE(sentBytes, HostSession::heldInputLimit + frame.size());
    std::lock_guard g(env->input->lock);
    EXPECT_TRUE(env->input->events.empty());
}
