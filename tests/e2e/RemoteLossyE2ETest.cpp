// Remote sessions on a lossy, distant path: the simulated NATs of scripts/path-nat-namespaces
// with 50 ms each way between the internet and the phone's NAT (vde2's wirefilter) and random
// loss of UDP both ways (nftables), busy content for a minute, direct and through coturn. The
// phone measures frame age (its receive time minus the frame's capture time, one monotonic
// clock). Each case has its own namespaces and X server, so the cases run side by side.
// Needs root.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "e2e/HostProgram.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TestDisplay.hpp"
#include "support/TurnServer.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

const std::string script = std::string(LUMETRA_SOURCE_DIR) + "/scripts/path-nat-namespaces";
constexpr const char* serverIP = "203.0.113.1";
const std::string server = std::string(serverIP) + ":3478";
constexpr int screenW = 1280, screenH = 720;
constexpr int sessionSeconds = 60;
constexpr int oneWayDelayMs = 50;

// The sanitizer build is several times slower at encoding; it checks that the session lives and
// moves, the optimised build that it meets the figures.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

struct Figures {
    int frames = 0;
    int keyframes = 0;
    double ageP50 = 0, ageP99 = 0;
};

std::optional<Figures> figuresOf(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("frames (\\d+) keyframes (\\d+).* latency p50 ([\\d.]+) ms p99 ([\\d.]+) ms")))
        return std::nullopt;
    return Figures{std::stoi(m[1]), std::stoi(m[2]), std::stod(m[3]), std::stod(m[4])};
}

class RemoteLossyE2E : public ::testing::Test {
protected:
    // `tag` names the case's namespaces and its X server fixture.
    void run(const std::string& tag, bool relayed, int lossPercent, double minFps, double maxAgeP50Ms,
             bool switchesAllowed) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        display_ = useTestDisplay("xvfb_lossy_" + tag);
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        // Interface names take the prefix's last 8 characters: the case's tag keeps them apart.
        prefix_ = "lq" + std::to_string(::getpid()) + tag;
        ASSERT_TRUE(nat("up")) << "could not make the namespaces";
        made_ = true;
        ASSERT_TRUE(nat("delay", std::to_string(oneWayDelayMs)));
        if (relayed) {
            ASSERT_TRUE(nat("nat", "random"));
        }
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(screenW, screenH));
        const std::string inet = prefix_ + "-inet";
        turn_ = std::make_unique<TurnServer>(serverIP, 3478, inet, false);
        ASSERT_TRUE(turn_->ready()) << turn_->log();
        auto service = startRendezvousWithTurn(home_.dir(), serverIP, server, TurnServer::secret, {"ip", "netns", "exec", inet});
        service_ = std::move(service.child);
        ASSERT_FALSE(service.url.empty()) << readText(home_.dir() / "service.log") << service_->errors();
        const std::string serviceURL = service.url;
        home_.writeSettings({{"rendezvousURL", serviceURL}, {"stunServer", server}, {"turnServer", server},
                             {"allowedLoginNames", {"nobody@example.invalid"}}});

        BusyPattern pattern(screenW, screenH, 60);
        const std::vector<std::string> inHomeA = {"ip", "netns", "exec", prefix_ + "-homeA"};
        const std::vector<std::string> inHomeB = {"ip", "netns", "exec", prefix_ + "-homeB"};
        auto host = home_.startHost({{"DISPLAY", display_}, {"LUMETRA_TAILSCALE_DIRS", ""}}, inHomeA);
        ASSERT_TRUE(host->waitForOutput("pair within 5 minutes with:", 20s)) << host->output() << host->errors();
        ASSERT_TRUE(home_.waitForLine("rendezvous: registered with the rendezvous service as ", 20s))
            << readText(home_.log());
        std::smatch m;
        auto hostOut = host->output();
        ASSERT_TRUE(std::regex_search(hostOut, m, std::regex("pair within 5 minutes with:\\s+(\\S+)"))) << hostOut;
        std::string link = m[1];
        auto device = home_.dir() / "phone-device.json";
        auto pair = startPhone(home_.dir(), {"pair", link, "--name", "Lossy phone", "--save", device.string()}, inHomeB,
                               "pair");
        ASSERT_EQ(pair->exitCode(30s), 0) << pair->output() << pair->errors() << readText(home_.log());

        // The loss starts once paired: the path is set up and the session runs through it.
        ASSERT_TRUE(nat("loss", std::to_string(lossPercent)));
        auto phone = startPhone(home_.dir(),
                                {"connect", "--device", device.string(), "--seconds", std::to_string(sessionSeconds),
                                 "--stun", server, "--turn", server},
                                inHomeB, "session");
        ASSERT_EQ(phone->exitCode(std::chrono::seconds(sessionSeconds + 60)), 0)
            << phone->output() << phone->errors() << readText(home_.log());
        // Taken as the phone leaves: once it is gone, no route answers and the monitor switches.
        const auto hostLog = readText(home_.log());
        auto out = phone->output();
        EXPECT_NE(out.find(relayed ? "path TURN 中转" : "path 直连"), std::string::npos) << out;
        // The phone ended the session (bye), not the host.
        EXPECT_EQ(out.find("connection ended"), std::string::npos) << out << readText(home_.log());
        EXPECT_EQ(out.find("error "), std::string::npos) << out;
        auto figures = figuresOf(out);
        ASSERT_TRUE(figures) << out;
        double fps = double(figures->frames) / sessionSeconds;
        std::cout << "[figures] " << tag << ": " << fps << " fps, " << figures->keyframes << " key frames, frame age p50 "
                  << figures->ageP50 << " ms p99 " << figures->ageP99 << " ms" << std::endl;
        if (sanitized) {
            EXPECT_GT(figures->frames, sessionSeconds) << out;
        } else {
            EXPECT_GE(fps, minFps) << out;
            EXPECT_LT(figures->ageP50, maxAgeP50Ms) << out;
        }
        // The path held all along: no switch to the backup route while the session ran (once
        // the phone has gone, no route answers). At 3 % the monitor's probes may all go
        // unanswered for its one second now and then, and then switching is its rule.
        auto during = hostLog.substr(0, hostLog.find("session ended after "));
        if (!switchesAllowed) {
            EXPECT_EQ(during.find(": path switched to "), std::string::npos) << hostLog;
        }
        // It ended with the phone's bye.
        EXPECT_TRUE(home_.waitForLine("session ended after ", 15s)) << readText(home_.log());
        auto lines = home_.logLines();
        auto ended = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("session ended after "); });
        EXPECT_TRUE(ended != lines.end() && ended->ends_with(": client ended the session")) << readText(home_.log());
        host->signal(SIGTERM);
        EXPECT_EQ(host->exitCode(15s), 0) << host->errors();
    }

    void TearDown() override {
        turn_.reset();
        service_.reset();
        if (made_) nat("down");
    }

    bool nat(const std::string& command, const std::string& arg = "") {
        return runCommand(script + " " + command + " " + prefix_ + " " + arg + " >/dev/null 2>&1").status == 0;
    }

    std::string display_, prefix_;
    bool made_ = false;
    HostHome home_;
    std::unique_ptr<TurnServer> turn_;
    std::unique_ptr<Child> service_;
};

}  // namespace

// At 1 %: a live picture, at 10 frames a second or more and half a second old at most.
TEST_F(RemoteLossyE2E, DirectPathAtOnePercentLossKeepsThePictureLive) { run("d1", false, 1, 10, 500, false); }
TEST_F(RemoteLossyE2E, RelayedPathAtOnePercentLossKeepsThePictureLive) { run("t1", true, 1, 10, 500, false); }
// At 3 %: the session lives the minute, the picture under a second old.
TEST_F(RemoteLossyE2E, DirectPathAtThreePercentLossKeepsTheSession) { run("d3", false, 3, 0, 1000, true); }
TEST_F(RemoteLossyE2E, RelayedPathAtThreePercentLossKeepsTheSession) { run("t3", true, 3, 0, 1000, true); }
