// The README's run command after its build: with no display set it starts a private X server,
// runs the real host on it in the demo's loopback mode, passes SIGTERM on to the host, and
// stops the X server once the host has quit.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "e2e/HostProgram.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

bool displayAnswers(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    return ok;
}

}  // namespace

TEST(RunScript, SigtermQuitsTheHostAndStopsThePrivateXServer) {
    HostHome home;
    ASSERT_TRUE(home.ok());
    const auto port = std::to_string(freeTcpPort());
    home.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", false}, {"port", std::stoi(port)}});
    Child run({std::string(LUMETRA_SOURCE_DIR) + "/scripts/run-host",
               std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host",
               std::string(LUMETRA_BINARY_DIR) + "/tools/lumetra-phone/lumetra-phone"},
              {{"DISPLAY", ""}, {"LUMETRA_DEMO", "1"}, {"LUMETRA_DEMO_DIR", home.dir().string()}},
              home.dir() / "run.out", home.dir() / "run.err");
    ASSERT_TRUE(run.waitForOutput("connect the test phone", 20s)) << run.output() << run.errors();
    ASSERT_TRUE(home.waitForLine("listening on 127.0.0.1:" + port)) << run.output() << run.errors();
    const std::string started = "started a private X server on ";
    auto out = run.output();
    auto at = out.find(started);
    ASSERT_NE(at, std::string::npos) << out;
    auto display = out.substr(at + started.size(), out.find('\n', at) - at - started.size());
    EXPECT_TRUE(displayAnswers(display)) << display;

    run.signal(SIGTERM);
    EXPECT_EQ(run.exitCode(20s), 0) << run.output() << run.errors();
    EXPECT_EQ(home.logLines().back(), "host quit");
    EXPECT_TRUE(waitUntil([&] { return !displayAnswers(display); }, 10s)) << "the private X server on " << display
                                                                         << " outlived the host";
}

// LUMETRA_DEMO=0 runs the user's own settings on the private X server, also without Tailscale
// (the remote trial of the README).
TEST(RunScript, DemoZeroRunsTheUsersSettingsWithoutTailscale) {
    HostHome home;
    ASSERT_TRUE(home.ok());
    const auto port = std::to_string(freeTcpPort());
    home.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", false}, {"port", std::stoi(port)}});
    auto env = home.environment();
    env.insert(env.end(), {{"DISPLAY", ""}, {"LUMETRA_DEMO", "0"}, {"LUMETRA_TAILSCALE_DIRS", ""}});
    Child run({std::string(LUMETRA_SOURCE_DIR) + "/scripts/run-host",
               std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host",
               std::string(LUMETRA_BINARY_DIR) + "/tools/lumetra-phone/lumetra-phone"},
              env, home.dir() / "run.out", home.dir() / "run.err");
    ASSERT_TRUE(home.waitForLine("listening on 127.0.0.1:" + port, 20s)) << run.output() << run.errors();
    EXPECT_NE(run.output().find("settings: " + (home.config() / "host.json").string()), std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("started a private X server on "), std::string::npos) << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exitCode(20s), 0) << run.output() << run.errors();
    EXPECT_EQ(home.logLines().back(), "host quit");
}
