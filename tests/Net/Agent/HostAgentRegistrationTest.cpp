// The agent's registration loop against a stand-in service written apart from our code (Python's
// standard library): one signed "register" per challenge, the keep-alive and the silence rule on
// the manual clock, the refusals and the back-off between failing attempts, hostile services
// (silent after the upgrade, a frame never finished, floods of requests) and the owner's stop.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "LumetraNet/Agent/HostAgent.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "support/ChildProcess.hpp"
#include "support/FreePort.hpp"
#include "support/TempDir.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

// Never destroyed: a socket the agent let go may still finish its close on it after the test.
ManualClock& processClock() {
    static auto* clock = new ManualClock;
    return *clock;
}

class Registration : public testing::Test {
protected:
    test::TempDir dir{"lmremote-reg"};
    std::unique_ptr<test::ChildProcess> peer;
    std::string port;
    ManualClock& clock = processClock();
    std::shared_ptr<const SoftwareIdentity> identity =
        *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Studio");
    std::shared_ptr<HostAgent> agent;
    lumetra::Mutex lock;
    std::vector<std::string> logs LUMETRA_GUARDED_BY(lock);
    std::vector<bool> registered LUMETRA_GUARDED_BY(lock);
    // lastRegistrationFailure() as each onRegistered call found it.
    std::vector<std::optional<std::string>> failures LUMETRA_GUARDED_BY(lock);

    void TearDown() override {
        if (agent) agent->stop();
        agent.reset();
    }
    void startPeer() {
        peer = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", LUMETRA_SOURCE_DIR "/tests/support/ws_peer.py", "serve",
                                     dir.string()},
            (dir / "peer.out").string());
        for (int i = 0; i < 500 && !std::filesystem::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
        port = test::readText(dir / "port");
        ASSERT_FALSE(port.empty()) << test::readText(dir / "peer.out");
    }
    void startAgent(const std::string& base, HostAgent::Settings settings = {}) {
        settings.clock = &clock;
        agent = HostAgent::create(identity, "Studio", boost::urls::url(boost::urls::parse_uri(base).value()), settings);
        agent->onLog = [this](const std::string& line) {
            lumetra::LockGuard guard(lock);
            logs.push_back(line);
        };
        // The agent is calling: it lives while this runs.
        agent->onRegistered = [this, calling = agent.get()](bool on) {
            auto failure = calling->lastRegistrationFailure();
            lumetra::LockGuard guard(lock);
            registered.push_back(on);
            failures.push_back(failure);
        };
        agent->start();
    }
    std::string events() { return test::readText(dir / "events"); }
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    size_t logsWith(const std::string& part) {
        lumetra::LockGuard guard(lock);
        size_t n = 0;
        for (const auto& l : logs) n += l.find(part) != std::string::npos;
        return n;
    }
    std::vector<bool> registrations() {
        lumetra::LockGuard guard(lock);
        return registered;
    }
    std::vector<std::optional<std::string>> failuresSeen() {
        lumetra::LockGuard guard(lock);
        return failures;
    }
    // Advances the manual clock in small steps so the agent's timers run in order.
    void advance(std::chrono::milliseconds by) {
        for (auto step = 100ms; by > 0ms; by -= step) {
            clock.advance(std::min(step, by));
            std::this_thread::sleep_for(2ms);
        }
    }
    // Moves the clock on in small steps until `done`, for at most `limit` of its time.
    bool advanceUntil(const std::function<bool()>& done, Clock::Duration limit) {
        for (Clock::Duration moved{}; moved < limit; moved += 100ms) {
            if (done()) return true;
            clock.advance(100ms);
            std::this_thread::sleep_for(5ms);
        }
        return eventually(done, 1s);
    }
    // The agent's lines carry no "rendezvous: " of their own: the owner adds the one prefix.
    void expectNoOwnPrefix() {
        lumetra::LockGuard guard(lock);
        for (const auto& l : logs) EXPECT_FALSE(l.starts_with("rendezvous: ")) << l;
    }
};

}  // namespace

TEST_F(Registration, RegistersOncePerChallengeWithASignatureOfTheProofAndKeepsAlive) {
    startPeer();
    startAgent("http://127.0.0.1:" + port + "/service/");
    ASSERT_TRUE(eventually([&] { return registrations() == std::vector<bool>{true}; })) << events();
    EXPECT_EQ(logsWith("registered with the rendezvous service as " + agent->hostID()), 1u);
    auto text = events();
    EXPECT_NE(text.find("open /service/v1/host/" + agent->hostID()), std::string::npos) << text;
    ASSERT_EQ(count(text, "register "), 1u) << text;
    // The register frame: the name, the X9.63 key and a raw r||s signature of the host proof.
    auto line = text.substr(text.find("register "));
    line = line.substr(0, line.find('\n'));
    std::istringstream fields(line.substr(9));
    std::string name, key, signature;
    fields >> name >> key >> signature;
    EXPECT_EQ(name, "Studio");
    EXPECT_EQ(crypto::base64Decode(key), identity->publicKey());
    auto raw = crypto::base64Decode(signature);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 64u);
    EXPECT_TRUE(P256::verifyRaw(identity->publicKey(), Rendezvous::hostProofMessage(agent->hostID(), "n-1"), *raw));

    // A ping every 15 s; a service that answers with pong is never dropped.
    advance(14'900ms);
    EXPECT_EQ(count(events(), "ping"), 0u);
    advance(200ms);
    EXPECT_TRUE(eventually([&] { return count(events(), "ping") == 1; })) << events();
    for (int i = 0; i < 4; ++i) {
        advance(15'000ms);
        ASSERT_TRUE(eventually([&] { return count(events(), "ping") == size_t(i + 2); })) << events();
    }
    EXPECT_EQ(logsWith("no answer for"), 0u);
    EXPECT_EQ(registrations(), std::vector<bool>{true});
}

TEST_F(Registration, ASilentServiceIsLeftAfterFortySecondsAndRejoinedASecondLater) {
    startPeer();
    startAgent("http://127.0.0.1:" + port + "/quiet/");
    ASSERT_TRUE(eventually([&] { return registrations() == std::vector<bool>{true}; })) << events();
    // Ticks at 15 and 30 s find less than 40 s of silence; the one at 45 s leaves.
    for (size_t pings = 1; pings <= 2; ++pings) {
        clock.advance(15s);
        ASSERT_TRUE(eventually([&] { return count(events(), "ping") == pings; })) << events();
    }
    EXPECT_EQ(logsWith("no answer for"), 0u);
    clock.advance(15s);
    ASSERT_TRUE(eventually([&] { return logsWith("no answer for 45 s, reconnecting") == 1; }));
    ASSERT_TRUE(eventually([&] { return registrations() == std::vector<bool>{true, false}; }));
    std::this_thread::sleep_for(100ms);
    // A session that had registered waits 1 s before the next attempt.
    clock.advance(900ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(events(), "open /quiet/"), 1u);
    clock.advance(200ms);
    EXPECT_TRUE(eventually([&] { return count(events(), "open /quiet/") == 2; })) << events();
    EXPECT_TRUE(eventually([&] { return registrations().size() == 3; }));
}

TEST_F(Registration, RefusalsEndTheAttemptWithTheirText) {
    startPeer();
    struct Case {
        const char* mode;
        const char* text;
    } cases[] = {{"nononce", "no challenge from the rendezvous service"},
                 {"refuse", "the rendezvous service refused this computer's key"}};
    for (const auto& c : cases) {
        startAgent("http://127.0.0.1:" + port + "/" + c.mode + "/");
        EXPECT_TRUE(eventually([&] { return logsWith(c.text) == 1; })) << c.mode;
        EXPECT_TRUE(eventually([&] { return registrations() == std::vector<bool>{false}; })) << c.mode;
        agent->stop();
        agent.reset();
        lumetra::LockGuard guard(lock);
        logs.clear();
        registered.clear();
    }
}

TEST_F(Registration, AnUnreachableServiceIsRetriedAfterOneTwoFourSeconds) {
    // A port nobody listens on: every attempt fails at once.
    startPeer();
    peer.reset();
    startAgent("http://127.0.0.1:" + port + "/service/");
    auto attempts = [&] { return registrations().size(); };
    ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
    for (auto wait : {1000ms, 2000ms, 4000ms, 8000ms, 16000ms}) {
        size_t before = attempts();
        // The last attempt failed somewhere in the previous 400 ms step of the clock.
        std::this_thread::sleep_for(100ms);
        clock.advance(wait - 400ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(attempts(), before) << "before " << wait.count() << " ms";
        clock.advance(400ms);
        EXPECT_TRUE(eventually([&] { return attempts() == before + 1; })) << "after " << wait.count() << " ms";
    }
    for (bool on : registrations()) EXPECT_FALSE(on);
    // Six attempts that failed alike: the log says it once.
    EXPECT_EQ(logsWith("cannot connect to 127.0.0.1:" + port), 1u);
}

// Why the last attempt ended is there for the owner as it hears of the end, as the log wrote
// it, until an attempt registers.
TEST_F(Registration, TheLastFailureIsKnownUntilARegistration) {
    test::RefusingTcpPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto closed = std::to_string(refusing.port());
    startAgent("http://127.0.0.1:" + closed + "/service/");
    ASSERT_TRUE(eventually([&] { return registrations().size() == 1; }));
    const std::string refused = "cannot connect to 127.0.0.1:" + closed + ": Connection refused";
    EXPECT_EQ(failuresSeen(), (std::vector<std::optional<std::string>>{refused}));
    EXPECT_EQ(agent->lastRegistrationFailure(), refused);
    EXPECT_EQ(logsWith(refused), 1u);
    agent->stop();
    agent.reset();

    startPeer();
    for (auto [mode, failure] : {std::pair<std::string, std::optional<std::string>>{"refuse", "the rendezvous service refused this computer's key"},
                                 {"service", std::nullopt}}) {
        SCOPED_TRACE(mode);
        {
            lumetra::LockGuard guard(lock);
            registered.clear();
            failures.clear();
        }
        startAgent("http://127.0.0.1:" + port + "/" + mode + "/");
        ASSERT_TRUE(eventually([&] { return registrations().size() == 1; }));
        EXPECT_EQ(registrations().front(), !failure);
        EXPECT_EQ(failuresSeen(), (std::vector<std::optional<std::string>>{failure}));
        EXPECT_EQ(agent->lastRegistrationFailure(), failure);
        agent->stop();
        agent.reset();
    }
}

TEST_F(Registration, AFrameThatNeverEndsIsDroppedAtTheSilenceLimitAndTheServiceRejoinedASecondLater) {
    startPeer();
    // A header claiming more than the socket takes, and one whose body stops after ten bytes; the
    // service then holds the TCP connection and answers nothing, a close frame included.
    for (std::string mode : {"hugeframe", "partframe"}) {
        SCOPED_TRACE(mode);
        auto from = events().size();
        auto seen = [&](const std::string& what) { return count(events().substr(from), what); };
        startAgent("http://127.0.0.1:" + port + "/" + mode + "/");
        ASSERT_TRUE(eventually([&] { return registrations() == std::vector<bool>{true}; })) << events();
        ASSERT_TRUE(eventually([&] { return seen("stalled") == 1; })) << events();
        advance(45'100ms);
        ASSERT_TRUE(eventually([&] { return logsWith("no answer for 45 s, reconnecting") == 1; })) << events();
        // The pending read fails with the dropped TCP connection, not after a close time-out.
        ASSERT_TRUE(eventually([&] { return registrations() == std::vector<bool>{true, false}; }, 5s));
        EXPECT_TRUE(eventually([&] { return seen("ended") == 1; })) << events();
        advance(1'100ms);
        EXPECT_TRUE(eventually([&] { return seen("open /" + mode + "/") == 2; })) << events();
        ASSERT_TRUE(eventually([&] { return seen("stalled") == 2; })) << events();
        expectNoOwnPrefix();
        // A stop's close handshake is never answered either: the connection goes at its limit.
        agent->stop();
        agent.reset();
        ASSERT_TRUE(advanceUntil([&] { return seen("ended") == 2; }, 2 * RendezvousSocket::closeLimit)) << events();
        lumetra::LockGuard guard(lock);
        logs.clear();
        registered.clear();
    }
}

TEST_F(Registration, AServiceThatNeverChallengesIsLeftAfterTheRegistrationLimit) {
    startPeer();
    HostAgent::Settings settings;
    settings.registrationLimit = 5s;
    startAgent("http://127.0.0.1:" + port + "/hang/", settings);
    ASSERT_TRUE(eventually([&] { return count(events(), "open /hang/") == 1; })) << events();
    advance(4'800ms);
    EXPECT_TRUE(registrations().empty());
    advance(400ms);
    ASSERT_TRUE(eventually([&] { return registrations() == std::vector<bool>{false}; }));
    EXPECT_EQ(logsWith("the rendezvous service did not register this computer within 5 s"), 1u);
    EXPECT_TRUE(eventually([&] { return count(events(), "ended") == 1; })) << events();
    // Then the back-off of a failed attempt, and the limit again for the next one.
    advance(1'100ms);
    ASSERT_TRUE(eventually([&] { return count(events(), "open /hang/") == 2; })) << events();
    advance(5'100ms);
    EXPECT_TRUE(eventually([&] { return registrations() == std::vector<bool>{false, false}; }));
    expectNoOwnPrefix();
}

TEST_F(Registration, AFloodOfRefusalsIsLoggedInFullAtFirstAndThenCountedOnceAMinute) {
    startPeer();
    startAgent("http://127.0.0.1:" + port + "/flood/");
    ASSERT_TRUE(eventually([&] { return count(events(), "reject") == 200; })) << events();
    const std::string full = "refused a request: 看不懂的请求";
    EXPECT_EQ(logsWith(full), 3u);
    EXPECT_EQ(logsWith("more requests"), 0u);

    advance(60'100ms);
    EXPECT_TRUE(eventually([&] {
        return logsWith("refused 197 more requests in the last minute (the last: 看不懂的请求)") == 1;
    }));
    // A minute without refusals ends the spell; the ninth ping (135 s) brings 5 more, of which
    // the first 3 are logged again in full.
    advance(74'900ms);
    ASSERT_TRUE(eventually([&] { return count(events(), "reject") == 205; })) << events();
    EXPECT_EQ(logsWith(full), 6u);
    EXPECT_EQ(logsWith("more requests"), 1u);
    advance(60'000ms);
    EXPECT_TRUE(eventually([&] { return logsWith("refused 2 more requests in the last minute") == 1; }));
    EXPECT_EQ(logsWith("more requests"), 2u);
    EXPECT_EQ(registrations(), std::vector<bool>{true});
}

TEST_F(Registration, StopAndDetachLogsTheEndFirstAndThenCallsNothing) {
    startPeer();
    // A service that answers the close handshake, and one that has stopped answering anything.
    for (std::string mode : {"service", "partframe"}) {
        SCOPED_TRACE(mode);
        auto endsBefore = count(events(), "ended") + count(events(), "close 1000");
        startAgent("http://127.0.0.1:" + port + "/" + mode + "/");
        ASSERT_TRUE(eventually([&] { return registrations() == std::vector<bool>{true}; })) << events();
        auto started = std::chrono::steady_clock::now();
        agent->stopAndDetach(2000ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(registrations(), (std::vector<bool>{true, false}));
        EXPECT_EQ(logsWith("the rendezvous socket is closed"), 1u);
        EXPECT_TRUE(eventually([&] { return count(events(), "ended") + count(events(), "close 1000") > endsBefore; }))
            << events();
        // Detached: lines or events from here on would reach an owner that may be gone. A new
        // start makes some.
        agent->onLog = [](const std::string& line) { ADD_FAILURE() << "logged after detaching: " << line; };
        agent->onRegistered = [](bool) { ADD_FAILURE() << "registration reported after detaching"; };
        agent->start();
        EXPECT_TRUE(eventually([&] { return count(events(), "open /" + mode + "/") == 2; })) << events();
        agent->stopAndDetach(2000ms);
        agent.reset();
        lumetra::LockGuard guard(lock);
        logs.clear();
        registered.clear();
    }
}
