// The agent's registration loop against a stand-in service written apart from our code (Python's
// standard library): one signed "register" per challenge, the keep-alive and the silence rule on
// the manual clock, the refusals and the back-off between failing attempts.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "LumetraNet/Agent/HostAgent.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "support/ChildProcess.hpp"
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

class Registration : public testing::Test {
protected:
    test::TempDir dir{"lmremote-reg"};
    std::unique_ptr<test::ChildProcess> peer;
    std::string port;
    ManualClock clock;
    std::shared_ptr<const SoftwareIdentity> identity =
        *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Studio");
    std::shared_ptr<HostAgent> agent;
    lumetra::Mutex lock;
    std::vector<std::string> logs LUMETRA_GUARDED_BY(lock);
    std::vector<bool> registered LUMETRA_GUARDED_BY(lock);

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
    void startAgent(const std::string& base) {
        HostAgent::Settings settings;
        settings.clock = &clock;
        agent = HostAgent::create(identity, "Studio", boost::urls::url(boost::urls::parse_uri(base).value()), settings);
        agent->onLog = [this](const std::string& line) {
            lumetra::LockGuard guard(lock);
            logs.push_back(line);
        };
        agent->onRegistered = [this](bool on) {
            lumetra::LockGuard guard(lock);
            registered.push_back(on);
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
    // Advances the manual clock in small steps so the agent's timers run in order.
    void advance(std::chrono::milliseconds by) {
        for (auto step = 100ms; by > 0ms; by -= step) {
            clock.advance(std::min(step, by));
            std::this_thread::sleep_for(2ms);
        }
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
    ASSERT_TRUE(eventually([&] { return logsWith("rendezvous: no answer for 45 s, reconnecting") == 1; }));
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
    } cases[] = {{"nononce", "rendezvous: no challenge from the rendezvous service"},
                 {"refuse", "rendezvous: the rendezvous service refused this Mac's key"}};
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
}
