// A paired phone removed through the controller while it streams, over TLS on a Tailscale
// address and through the rendezvous service. The host is this test process, composed as the
// tray app composes it (HostApp under a HostController), moved into a network namespace of its
// own (100.64.0.1 on "tailscale0", the Tailscale tool the stand-in); the real test phone runs as
// a child, in a second namespace (100.64.0.2) for TLS and beside the host for the rendezvous
// path, where the real service and coturn listen on 127.0.0.1. Needs root; names are unique per
// run and removed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "Host/App/PostedWork.hpp"
#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraNet/Agent/HostAgent.hpp"
#include "e2e/HostProgram.hpp"
#include "support/FakeTailscale.hpp"
#include "support/GammaRamps.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TailnetNamespaces.hpp"
#include "support/TestDisplay.hpp"
#include "support/TurnServer.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

const std::string suffix = std::to_string(::getpid());
const std::string hostNs = "lumetra-rh-" + suffix;
const std::string phoneNs = "lumetra-rp-" + suffix;

// Whether the main output's CRTC (the test server's first; a virtual display adds others) has
// an all-zero gamma ramp, the privacy screen, read from the X server.
bool screensBlank() {
    auto ramps = gammaRamps();
    return !ramps.empty() && allDark({ramps.front()});
}

class RemovedPhoneE2E : public ::testing::Test {
protected:
    static inline bool ready = false;
    static inline std::string setupOutput;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        setupOutput = commandLine("set -e; exec 2>&1\n" +
                                  tailnetNamespacesScript(hostNs, phoneNs, "lrh" + suffix, "lrp" + suffix) + "echo ok");
        // Before any queue exists, so every pool thread is born in the host's namespace.
        ready = setupOutput == "ok" && enterNamespace(hostNs);
    }
    static void TearDownTestSuite() {
        if (::geteuid() == 0) (void)commandLine("ip netns del " + hostNs + " 2>/dev/null; ip netns del " + phoneNs + " 2>/dev/null");
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (useTestDisplay("xvfb_removed_phone").empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(ready) << "could not make the network namespaces: " << setupOutput;
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(1280, 720));
        ASSERT_EQ(std::system("xrandr --output screen --gamma 1:1:1"), 0);
        for (auto [name, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
                                    {"XDG_RUNTIME_DIR", "run"}, {"CODEX_HOME", "codex"}, {"CLAUDE_CONFIG_DIR", "claude"}}) {
            ::setenv(name, (home_.dir() / folder).c_str(), 1);
        }
        // The lock goes to a system bus that is not there, so the machine's own session stays
        // unlocked while the host still asks and logs the outcome.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_.dir() / "no-bus").string()).c_str(), 1);
        tool_.setWhois("100.64.0.1", FakeTailscale::whoisFor("alice@example.com", "workstation"));
        tool_.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
        turn_ = std::make_unique<TurnServer>("127.0.0.1", freeUdpPort());
        ASSERT_TRUE(turn_->ready()) << turn_->log();
        auto service = startRendezvousWithTurn(home_.dir(), "127.0.0.1", turnAddress(), TurnServer::secret);
        service_ = std::move(service.child);
        ASSERT_FALSE(service.url.empty()) << readText(home_.dir() / "service.log") << service_->errors();
        serviceURL_ = service.url;
    }

    std::string turnAddress() const { return "127.0.0.1:" + std::to_string(turn_->port()); }

    // The controller's pairing link, as the panel's QR carries it.
    std::string pairingLink(HostController& controller) {
        controller.startPairing();
        EXPECT_TRUE(posted_.runUntil([&] { return !controller.state().pairingLink.empty(); }));
        return controller.state().pairingLink;
    }
    // The phone pairs with the link, over Tailscale from its namespace or through the service.
    std::filesystem::path pair(HostController& controller, bool remote) {
        auto link = pairingLink(controller);
        auto device = home_.dir() / (remote ? "remote.json" : "tailscale.json");
        std::vector<std::string> arguments = {"pair", link, "--name", remote ? "Remote phone" : "Tailscale phone",
                                              "--save", device.string()};
        if (remote) arguments.push_back("--remote");
        auto p = startPhone(home_.dir(), arguments, remote ? std::vector<std::string>{} : inPhoneNs(), "pair");
        EXPECT_EQ(p->exitCode(30s), 0) << p->output() << p->errors();
        posted_.runUntil([&] { return controller.state().pairingLink.empty(); });
        return device;
    }
    static std::vector<std::string> inPhoneNs() { return {"ip", "netns", "exec", phoneNs}; }

    HostHome home_;
    FakeTailscale tool_;
    std::unique_ptr<TurnServer> turn_;
    std::unique_ptr<Child> service_;
    std::string serviceURL_;
    PostedWork posted_;
};

}  // namespace

// Removal ends the session of that phone at once, as a session this computer ends: the phone
// reads the refusal its next connection would get within a second and no frame after it, the
// lock it asked for is asked of the system, and the log says why. Each path runs mirroring the busy main display
// (frames come all the time, so one after the refusal would show; the privacy screen comes off)
// and on the virtual display (which goes at once, not after a dropped phone's grace).
TEST_F(RemovedPhoneE2E, ARemovedPhonesSessionEndsAtOnceOverTlsAndThroughTheService) {
    BusyPattern pattern(1280, 720, 30);
    HostConfig config;
    config.rendezvousURL = serviceURL_;
    config.stunServer = config.turnServer = turnAddress();
    auto log = std::make_shared<ConnectionLog>(home_.dir() / "state");
    auto app = HostApp::create({config, &Clock::system(), log, std::nullopt});
    HostController::Environment env;
    env.postToMain = [this](std::function<void()> work) { posted_.push(std::move(work)); };
    env.app = app.get();
    env.liveActivityStatus = [] { return LiveActivityStatus{}; };
    HostController controller(env);
    controller.start();
    auto logText = [&] { return readText(log->fileURL()); };
    ASSERT_TRUE(waitUntil([&] { return logText().find("listening on 100.64.0.1:7420 (TLS, ") != std::string::npos; }, 15s))
        << logText();
    ASSERT_TRUE(waitUntil([&] { return logText().find("registered with the rendezvous service") != std::string::npos; }, 15s))
        << logText();

    struct Case {
        const char* name;
        bool remote;
        bool virtualDisplay;
        std::string peer;
    };
    const Case cases[] = {
        {"over TLS, mirroring", false, false, "alices-iphone · alice@example.com"},
        {"over TLS, on the virtual display", false, true, "alices-iphone · alice@example.com"},
        {"through the service, mirroring", true, false, "Remote phone"},
        {"through the service, on the virtual display", true, true, "Remote phone"},
    };
    const std::string refusal = std::string("error 1 ") + HostAgent::notPairedText + "\n";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "connect-" + std::to_string(++round);
        auto device = pair(controller, c.remote);
        auto paired = app->pairingStore().devices();
        ASSERT_EQ(paired.size(), 1u);
        std::vector<std::string> arguments = {"connect", "--device", device.string(), "--seconds", "25", "--options",
                                              "privacy,lock", "--mode", c.virtualDisplay ? "follow" : "mirror",
                                              "--frame-log", (home_.dir() / (name + ".frames")).string()};
        if (c.remote) {
            arguments.insert(arguments.end(), {"--stun", turnAddress(), "--turn", turnAddress()});
        } else {
            arguments.insert(arguments.begin() + 1, "100.64.0.1:7420");
        }
        auto phone = startPhone(home_.dir(), arguments, c.remote ? std::vector<std::string>{} : inPhoneNs(), name);
        auto frames = [&] { return occurrences(readText(home_.dir() / (name + ".frames")), "\n"); };
        ASSERT_TRUE(waitUntil([&] { return frames() >= (c.virtualDisplay ? 1u : 10u); }, 30s))
            << phone->output() << phone->errors() << logText();
        // The privacy screen is judged on the main display's own output, which the virtual
        // display's arrangement takes over.
        if (c.virtualDisplay) {
            ASSERT_TRUE(waitUntil([&] { return bool(app->virtualDisplays().currentOwner()); }, 10s)) << phone->output() << logText();
        } else {
            ASSERT_TRUE(waitUntil(screensBlank, 5s)) << "the privacy screen never came on";
        }
        auto locks = occurrences(logText(), "lock the screen") + occurrences(logText(), "locked the screen");
        auto ended = occurrences(logText(), ": " + c.peer + ": paired phone removed\n");

        auto removedAt = std::chrono::steady_clock::now();
        controller.removeDevice(paired[0].id);
        const bool refused = waitUntil([&] { return phone->output().find(refusal) != std::string::npos; }, 5s, 5ms);
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removedAt);
        EXPECT_TRUE(refused) << phone->output();
        EXPECT_LT(tookMs, 1s) << tookMs.count() << " ms";
        EXPECT_EQ(phone->exitCode(10s), 2) << phone->output();
        EXPECT_NE(phone->output().find(" after the error 0\n"), std::string::npos) << phone->output();

        if (c.virtualDisplay) {
            EXPECT_TRUE(waitUntil([&] { return !app->virtualDisplays().currentOwner(); }, 2s)) << "the virtual display stayed";
        } else {
            EXPECT_TRUE(waitUntil([&] { return !screensBlank(); }, 2s)) << "the screens stayed blank";
        }
        EXPECT_NE(logText().find("privacy screen off"), std::string::npos);
        EXPECT_TRUE(waitUntil([&] {
            return occurrences(logText(), "lock the screen") + occurrences(logText(), "locked the screen") == locks + 1;
        }, 5s)) << logText();
        EXPECT_EQ(occurrences(logText(), ": " + c.peer + ": paired phone removed\n"), ended + 1) << logText();
        EXPECT_TRUE(posted_.runUntil([&] { return controller.state().pairedDevices.empty(); }));
    }
    controller.lockOnQuit();
    controller.logQuit();
    posted_.runAll();
}
