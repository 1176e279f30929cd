// Remote sessions with the real programs: lumetra-host (no Tailscale, settings pointing at the
// test's service and coturn on 127.0.0.1), lumetra-rendezvous, coturn and lumetra-phone on the
// fixture's Xvfb. Pairing goes through the service with the printed link; the session runs over
// QUIC on a direct path, on a forced relay and across a cut of the relay in use.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "e2e/HostProgram.hpp"
#include "support/FreePort.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TestDisplay.hpp"
#include "support/TurnServer.hpp"
#include "support/XTestWindow.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

constexpr int screenW = 1280, screenH = 720;

class RemoteE2E : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = useTestDisplay("xvfb_remote");
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(screenW, screenH));
        turn_ = std::make_unique<TurnServer>("127.0.0.1", freeUdpPort());
        ASSERT_TRUE(turn_->ready()) << turn_->log();
        auto service = startRendezvousWithTurn(home_.dir(), "127.0.0.1", "127.0.0.1:" + std::to_string(turn_->port()),
                                       TurnServer::secret);
        service_ = std::move(service.child);
        ASSERT_FALSE(service.url.empty()) << readText(home_.dir() / "service.log") << service_->errors();
        serviceURL_ = service.url;
        std::string server = "127.0.0.1:" + std::to_string(turn_->port());
        home_.writeSettings({{"rendezvousURL", serviceURL_}, {"stunServer", server}, {"turnServer", server},
                             {"allowedLoginNames", {"nobody@example.invalid"}}});
    }

    std::unique_ptr<Child> startHost(std::vector<std::pair<std::string, std::string>> extra = {}, bool paired = false) {
        extra.push_back({"DISPLAY", display_});
        extra.push_back({"LUMETRA_TAILSCALE_DIRS", ""});
        size_t before = home_.countLines("rendezvous: registered with the rendezvous service as ");
        auto host = home_.startHost(extra);
        if (!paired) {
            EXPECT_TRUE(host->waitForOutput("pair within 5 minutes with:")) << host->output() << host->errors();
        }
        EXPECT_TRUE(waitUntil([&] { return home_.countLines("rendezvous: registered with the rendezvous service as ") > before; }, 10s))
            << readText(home_.log());
        return host;
    }
    std::string pairingLink(Child& host) {
        std::smatch m;
        auto out = host.output();
        if (!std::regex_search(out, m, std::regex("pair within 5 minutes with:\\s+(\\S+)"))) return "";
        return m[1];
    }
    std::unique_ptr<Child> phone(std::vector<std::string> arguments, const std::string& name,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> argv = {std::string(LUMETRA_BINARY_DIR) + "/tools/lumetra-phone/lumetra-phone"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<Child>(argv, env, home_.dir() / (name + ".out"), home_.dir() / (name + ".err"));
    }
    std::filesystem::path device() const { return home_.dir() / "phone-device.json"; }
    void pair(Child& host) {
        auto link = pairingLink(host);
        ASSERT_NE(link.find("rv="), std::string::npos) << link;
        auto p = phone({"pair", link, "--name", "Remote phone", "--save", device().string()}, "pair");
        ASSERT_EQ(p->exitCode(30s), 0) << p->output() << p->errors();
        EXPECT_NE(p->output().find("through the rendezvous service"), std::string::npos) << p->output();
    }

    // A whole session: hello, video recorded, a pointer move, bye. Returns the phone's output.
    std::string session(const std::string& name, std::vector<std::pair<std::string, std::string>> env = {},
                        int seconds = 4) {
        BusyPattern pattern(screenW, screenH, 30);
        std::system("xdotool mousemove 10 10");
        auto script = home_.dir() / (name + ".script");
        std::ofstream(script) << "sleep 1000\nmove 5000 5000\nmove -5000 -5000\nmove 300 200\n";
        auto file = home_.dir() / (name + ".h264");
        std::string server = "127.0.0.1:" + std::to_string(turn_->port());
        auto p = phone({"connect", "--device", device().string(), "--seconds", std::to_string(seconds), "--record",
                        file.string(), "--script", script.string(), "--stun", server, "--turn", server},
                       name, env);
        EXPECT_EQ(p->exitCode(std::chrono::seconds(seconds + 40)), 0) << p->output() << p->errors();
        auto out = p->output();
        EXPECT_NE(out.find("helloAck version 5"), std::string::npos) << out;
        EXPECT_TRUE(recordingDecodesAtAnnouncedSize(file, out));
        EXPECT_EQ(xdotoolPointer(), std::pair(300, 200));
        EXPECT_TRUE(home_.waitForLine("session ended after ")) << readText(home_.log());
        return out;
    }

    std::string display_;
    HostHome home_;
    std::unique_ptr<TurnServer> turn_;
    std::unique_ptr<Child> service_;
    std::string serviceURL_;
};

}  // namespace

TEST_F(RemoteE2E, PairsThroughTheServiceAndRunsASessionOnADirectPath) {
    auto host = startHost();
    // A pairing code that is not the pending one is refused with the host's text.
    auto link = pairingLink(*host);
    auto wrongLink = std::regex_replace(link, std::regex("code=[^&]+"), "code=" + std::string(43, 'A'));
    auto wrong = phone({"pair", wrongLink, "--save", (home_.dir() / "wrong.json").string()}, "wrong");
    EXPECT_EQ(wrong->exitCode(30s), 2);
    EXPECT_NE(wrong->output().find("refused: 配对码不对、已经过期或已经用过"), std::string::npos) << wrong->output();

    pair(*host);
    auto status = phone({"status", "--device", device().string()}, "status");
    EXPECT_EQ(status->exitCode(10s), 0);
    EXPECT_NE(status->output().find("online"), std::string::npos) << status->output();

    auto out = session("direct");
    EXPECT_TRUE(std::regex_search(out, std::regex("path (局域网)?直连"))) << out;
    EXPECT_NE(out.find("transport "), std::string::npos) << out;
    EXPECT_EQ(home_.countLines("session started: Remote phone (会合服务)"), 1u) << readText(home_.log());
    EXPECT_EQ(home_.countLines("rendezvous: Remote phone: path ready ("), 1u);
    EXPECT_TRUE(home_.waitForLine("rendezvous: Remote phone: path closed (")) << readText(home_.log());

    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
}

TEST_F(RemoteE2E, ForcedRelayCarriesTheSessionAndACutRelayFailsOver) {
    auto host = startHost({{"LUMETRA_FORCE_TURN", "1"}});
    pair(*host);
    auto out = session("relay", {{"LUMETRA_FORCE_TURN", "1"}});
    EXPECT_NE(out.find("path TURN 中转"), std::string::npos) << out;

    // The host cuts its relay in use two seconds in; the video keeps coming on the backup.
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0);
    auto again = startHost({{"LUMETRA_FORCE_TURN", "1"}, {"LUMETRA_TEST_BREAK_AFTER", "2"}}, true);
    auto cut = session("failover", {{"LUMETRA_FORCE_TURN", "1"}}, 8);
    EXPECT_TRUE(home_.waitForLine("rendezvous: Remote phone: path switched to ")) << readText(home_.log());
}

// A phone removed from the pairing store is refused with the host's text, and the host runs on.
TEST_F(RemoteE2E, ARemovedPhoneIsRefused) {
    auto host = startHost();
    pair(*host);
    host->signal(SIGTERM);
    ASSERT_EQ(host->exitCode(10s), 0);
    std::filesystem::remove(home_.config() / "paired-devices.json");
    auto again = startHost();
    std::string server = "127.0.0.1:" + std::to_string(turn_->port());
    auto p = phone({"connect", "--device", device().string(), "--seconds", "2", "--stun", server, "--turn", server},
                   "removed");
    EXPECT_EQ(p->exitCode(30s), 1);
    EXPECT_NE(p->output().find("refused: 这部手机没有和这台电脑配对（可能在电脑上被移除了），请重新配对"), std::string::npos)
        << p->output() << p->errors();
    EXPECT_TRUE(home_.waitForLine("rendezvous: refused a request: 这部手机没有和这台电脑配对")) << readText(home_.log());
    EXPECT_TRUE(again->running());
}
