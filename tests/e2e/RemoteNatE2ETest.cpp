// Whole remote sessions across simulated NATs (scripts/path-nat-namespaces) with the real
// programs: lumetra-rendezvous and coturn on the "internet" namespace, lumetra-host in home A
// (its X server reached through the unix socket, which no network namespace hides), the test
// phone in home B. Endpoint-independent NATs let the punch through ("直连"); port-randomising
// NATs on both sides leave the relay ("TURN 中转"). Needs root; names are unique per run.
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

const std::string prefix = "lmrn-" + std::to_string(::getpid());
const std::string script = std::string(LUMETRA_SOURCE_DIR) + "/scripts/path-nat-namespaces";
const std::string homeA = prefix + "-homeA", homeB = prefix + "-homeB", inet = prefix + "-inet";
const std::vector<std::string> inInet = {"ip", "netns", "exec", inet};
const std::vector<std::string> inHomeA = {"ip", "netns", "exec", homeA};
const std::vector<std::string> inHomeB = {"ip", "netns", "exec", homeB};
constexpr const char* serverIP = "203.0.113.1";
const std::string server = std::string(serverIP) + ":3478";
constexpr int screenW = 1280, screenH = 720;

bool nat(const std::string& command, const std::string& arg = "") {
    return runCommand(script + " " + command + " " + prefix + " " + arg + " >/dev/null 2>&1").status == 0;
}

class RemoteNatE2E : public ::testing::Test {
protected:
    static inline bool ready = false;
    static void SetUpTestSuite() {
        if (::geteuid() == 0) ready = nat("up");
    }
    static void TearDownTestSuite() {
        if (::geteuid() == 0) nat("down");
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        display_ = useTestDisplay("xvfb_remote_nat");
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(ready) << "could not make the namespaces";
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(screenW, screenH));
        turn_ = std::make_unique<TurnServer>(serverIP, 3478, inet, false);
        ASSERT_TRUE(turn_->ready()) << turn_->log();
        auto service = startRendezvousWithTurn(home_.dir(), serverIP, server, TurnServer::secret, inInet);
        service_ = std::move(service.child);
        ASSERT_FALSE(service.url.empty()) << readText(home_.dir() / "service.log") << service_->errors();
        serviceURL_ = service.url;
        useServers(server, server);
    }
    // The host's settings for its STUN and TURN server; the phone is given the same texts.
    void useServers(const std::string& stun, const std::string& turn) {
        stun_ = stun;
        turnText_ = turn;
        home_.writeSettings({{"rendezvousURL", serviceURL_}, {"stunServer", stun}, {"turnServer", turn},
                             {"allowedLoginNames", {"nobody@example.invalid"}}});
    }
    void TearDown() override {
        if (::geteuid() == 0 && ready) nat("nat", "easy");
    }

    std::unique_ptr<Child> phone(std::vector<std::string> arguments, const std::string& name) {
        return startPhone(home_.dir(), std::move(arguments), inHomeB, name);
    }

    // Host in home A, paired through the service with the phone in home B, then one session of
    // a few seconds with video recorded. Returns the phone's output.
    std::string pairedSession(const std::string& name) {
        BusyPattern pattern(screenW, screenH, 30);
        auto host = home_.startHost({{"DISPLAY", display_}, {"LUMETRA_TAILSCALE_DIRS", ""}}, inHomeA);
        EXPECT_TRUE(host->waitForOutput("pair within 5 minutes with:", 15s)) << host->output() << host->errors();
        EXPECT_TRUE(home_.waitForLine("rendezvous: registered with the rendezvous service as ", 15s))
            << readText(home_.log());
        std::smatch m;
        auto hostOut = host->output();
        if (!std::regex_search(hostOut, m, std::regex("pair within 5 minutes with:\\s+(\\S+)"))) {
            ADD_FAILURE() << hostOut;
            return "";
        }
        std::string link = m[1];
        EXPECT_NE(link.find("rv="), std::string::npos) << link;
        auto device = home_.dir() / "phone-device.json";
        auto pair = phone({"pair", link, "--name", "Remote phone", "--save", device.string()}, name + "-pair");
        EXPECT_EQ(pair->exitCode(30s), 0) << pair->output() << pair->errors() << readText(home_.log());

        auto file = home_.dir() / (name + ".h264");
        auto p = phone({"connect", "--device", device.string(), "--seconds", "4", "--record", file.string(),
                        "--stun", stun_, "--turn", turnText_},
                       name);
        EXPECT_EQ(p->exitCode(60s), 0) << p->output() << p->errors() << readText(home_.log());
        auto out = p->output();
        EXPECT_NE(out.find("helloAck version 5"), std::string::npos) << out;
        EXPECT_TRUE(recordingDecodesAtAnnouncedSize(file, out));
        EXPECT_TRUE(home_.waitForLine("session started: Remote phone (会合服务)")) << readText(home_.log());
        EXPECT_TRUE(home_.waitForLine("session ended after ")) << readText(home_.log());

        host->signal(SIGTERM);
        EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
        return out;
    }

    std::string display_;
    HostHome home_;
    std::unique_ptr<TurnServer> turn_;
    std::unique_ptr<Child> service_;
    std::string serviceURL_, stun_, turnText_;
};

}  // namespace

TEST_F(RemoteNatE2E, EndpointIndependentNatsGiveADirectSession) {
    auto out = pairedSession("easy");
    EXPECT_TRUE(std::regex_search(out, std::regex("path 直连"))) << out;
}

TEST_F(RemoteNatE2E, PortRandomisingNatsLeaveTheRelayToCarryTheSession) {
    ASSERT_TRUE(nat("nat", "random"));
    auto out = pairedSession("random");
    EXPECT_NE(out.find("path TURN 中转"), std::string::npos) << out;
}

// A network that lets no UDP through to port 3478: with the TURN server named without a port,
// host and phone both try it on 443 as well and the relay carries the session.
TEST_F(RemoteNatE2E, ATurnServerNamedWithoutAPortIsReachedOnPort443) {
    turn_.reset();
    turn_ = std::make_unique<TurnServer>(serverIP, 443, inet, false);
    ASSERT_TRUE(turn_->ready()) << turn_->log();
    useServers(std::string(serverIP) + ":443", serverIP);
    ASSERT_TRUE(nat("nat", "random"));
    auto out = pairedSession("port443");
    EXPECT_NE(out.find("path TURN 中转"), std::string::npos) << out;
}
