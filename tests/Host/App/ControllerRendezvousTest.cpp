// The controller over the application as the tray app composes it, with a rendezvous service
// that can never be reached (a port on 127.0.0.1 that refuses every connection): the agent's
// failure travels through the server's event to the state under the remote row, and the pairing
// QR, which can only pair through that service, carries its note. A warning about the settings
// reaches the connection log and the recent events.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "PostedWork.hpp"
#include "support/FreePort.hpp"
#include "support/TempDir.hpp"

namespace lumetra {
namespace {

TEST(ControllerRendezvous, AServiceThatCannotBeReachedIsExplainedUnderTheRowAndBesideTheQR) {
    test::TempDir dir{"lumetra-app-rendezvous"};
    for (auto [name, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
                                {"XDG_RUNTIME_DIR", "run"}, {"CODEX_HOME", "codex"}, {"CLAUDE_CONFIG_DIR", "claude"}}) {
        ::setenv(name, (dir / folder).c_str(), 1);
    }
    ::setenv("LUMETRA_TAILSCALE_DIRS", "", 1);
    ::unsetenv("DISPLAY");
    test::RefusingTcpPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto port = std::to_string(refusing.port());
    HostConfig config;
    config.rendezvousURL = "http://127.0.0.1:" + port;
    auto log = std::make_shared<ConnectionLog>(dir / "log");
    const std::string warning = "host.json: unknown key \"prot\" is ignored; did you mean \"port\"?";
    auto app = HostApp::create({config, &Clock::system(), log, std::nullopt, {warning}});

    test::PostedWork posted;
    HostController::Environment env;
    env.postToMain = [&posted](std::function<void()> work) { posted.push(std::move(work)); };
    env.app = app.get();
    env.liveActivityStatus = [] { return LiveActivityStatus{}; };
    HostController controller(env);
    controller.start();
    // The settings' warning is in the log and among the recent events.
    ASSERT_FALSE(controller.state().recentEvents.empty());
    EXPECT_TRUE(controller.state().recentEvents.back().ends_with(" " + warning)) << controller.state().recentEvents.back();
    EXPECT_TRUE(posted.runUntil([&] { return test::readText(log->fileURL()).find(warning) != std::string::npos; }));

    ASSERT_TRUE(posted.runUntil([&] { return controller.state().rendezvousFailure.has_value(); }));
    EXPECT_EQ(controller.state().rendezvousFailure, "cannot connect to 127.0.0.1:" + port + ": Connection refused");
    EXPECT_FALSE(controller.state().rendezvousID);
    EXPECT_EQ(hoststate::rendezvousCause(controller.state(), controller.config()),
              "连不上会合服务 127.0.0.1:" + port + "（Connection refused）。会合服务由 host.json 的 \"rendezvousURL\" 指定");

    controller.startPairing();
    ASSERT_TRUE(posted.runUntil([&] { return controller.state().pairingQR.has_value(); }));
    EXPECT_NE(controller.state().pairingLink.find("rv=http"), std::string::npos) << controller.state().pairingLink;
    EXPECT_EQ(controller.state().pairingLink.find("addr="), std::string::npos) << controller.state().pairingLink;
    EXPECT_TRUE(hoststate::pairingQRNote(controller.state(), controller.config()));

    controller.lockOnQuit();
    controller.logQuit();
    posted.runAll();
}

}  // namespace
}  // namespace lumetra
