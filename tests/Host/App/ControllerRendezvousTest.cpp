// The controller over the application as the tray app composes it, with a rendezvous service
// that can never be reached (a port on 127.0.0.1 that refuses every connection): the agent's
// failure travels through the server's event to the state under the remote row, and the pairing
// QR, which can only pair through that service, carries its note. A warning about the settings
// reaches the connection log and the recent events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "PostedWork.hpp"
#include "support/FreePort.hpp"
#include "support/TempDir.hpp"

namespace lumetra {
namespace {

// Every folder of the user's in `dir`; no Tailscale, no X display.
void useFoldersIn(const test::TempDir& dir) {
    for (auto [name, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
                                {"XDG_RUNTIME_DIR", "run"}, {"CODEX_HOME", "codex"}, {"CLAUDE_CONFIG_DIR", "claude"}}) {
        ::setenv(name, (dir / folder).c_str(), 1);
    }
    ::setenv("LUMETRA_TAILSCALE_DIRS", "", 1);
    ::unsetenv("DISPLAY");
}

// The tray app's controller over `app`, its UI thread's work in `posted`.
HostController::Environment environmentFor(HostApp& app, test::PostedWork& posted) {
    HostController::Environment env;
    env.postToMain = [&posted](std::function<void()> work) { posted.push(std::move(work)); };
    env.app = &app;
    env.liveActivityStatus = [] { return LiveActivityStatus{}; };
    return env;
}

TEST(ControllerRendezvous, AServiceThatCannotBeReachedIsExplainedUnderTheRowAndBesideTheQR) {
    test::TempDir dir{"lumetra-app-rendezvous"};
    useFoldersIn(dir);
    test::RefusingTcpPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto port = std::to_string(refusing.port());
    HostConfig config;
    config.rendezvousURL = "http://127.0.0.1:" + port;
    auto log = std::make_shared<ConnectionLog>(dir / "log");
    const std::string warning = "host.json: unknown key \"prot\" is ignored; did you mean \"port\"?";
    const std::string panelWarning = "host.json：不认识的设置 \"prot\"，已忽略；是不是想写 \"port\"？";
    auto app = HostApp::create({config, &Clock::system(), log, std::nullopt, {{warning, panelWarning}}});

    test::PostedWork posted;
    HostController controller(environmentFor(*app, posted));
    controller.start();
    // The settings' warning is in the log, and among the recent events in the panel's words.
    ASSERT_FALSE(controller.state().recentEvents.empty());
    EXPECT_TRUE(controller.state().recentEvents.back().ends_with(" " + panelWarning)) << controller.state().recentEvents.back();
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

bool hasEvent(const HostState& state, const std::string& text) {
    return std::any_of(state.recentEvents.begin(), state.recentEvents.end(),
                       [&](const std::string& line) { return line.ends_with(" " + text); });
}

// Neither the settings folder (a file stands in its place, which stops root too) nor the
// connection log (a full device) can be written: the panel's recent events say both, the row
// says what the missing key takes away, and a log written again is said too.
TEST(ControllerRendezvous, AKeyThatCannotBeMadeAndALogThatCannotBeWrittenAreAmongTheRecentEvents) {
    test::TempDir dir{"lumetra-app-disk"};
    useFoldersIn(dir);
    test::RefusingTcpPort refusing;
    ASSERT_NE(refusing.port(), 0);
    test::writeText(dir / "config/Lumetra", "not a folder");
    std::filesystem::create_directories(dir / "log");
    std::filesystem::create_symlink("/dev/full", dir / "log/connections.log");
    HostConfig config;
    config.rendezvousURL = "http://127.0.0.1:" + std::to_string(refusing.port());
    auto log = std::make_shared<ConnectionLog>(dir / "log");
    auto app = HostApp::create({config, &Clock::system(), log, std::nullopt, {}});

    test::PostedWork posted;
    HostController controller(environmentFor(*app, posted));
    controller.start();

    const std::string logFile = log->fileURL().string();
    EXPECT_TRUE(posted.runUntil([&] {
        return hasEvent(controller.state(),
                        "连接日志 " + logFile + " 写不进去（No space left on device），之后的记录会丢失，直到又能写入");
    })) << ::testing::PrintToString(controller.state().recentEvents);
    ASSERT_TRUE(posted.runUntil([&] { return controller.state().computerKeyProblem.has_value(); }));
    const std::string why = *controller.state().computerKeyProblem;
    EXPECT_NE(why.find((dir / "config/Lumetra").string()), std::string::npos) << why;
    EXPECT_TRUE(hasEvent(controller.state(), "没能读取或生成这台电脑的密钥，远程连接和经会合服务配对都用不了（" + why + "）"))
        << ::testing::PrintToString(controller.state().recentEvents);
    auto cause = hoststate::rendezvousCause(controller.state(), controller.config());
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->starts_with("没能读取或生成这台电脑的密钥（" + why + "），这次运行连不上会合服务：不能远程连接，也不能经会合服务配对"))
        << *cause;

    // The pairing's answer names the missing key, not the service as switched off.
    controller.startPairing();
    ASSERT_TRUE(posted.runUntil([&] { return controller.state().pairingError.has_value(); }));
    EXPECT_EQ(*controller.state().pairingError,
              "没法配对：没有这台电脑的密钥（没能读取或生成：" + why +
                  "），经会合服务配不了；让设置文件夹可写或腾出磁盘空间后，重新启动 Lumetra Host。这台电脑也没有 Tailscale");

    // Room again: the next line lands and the panel says so once.
    std::filesystem::remove(dir / "log/connections.log");
    controller.lockOnQuit();
    controller.logQuit();
    EXPECT_TRUE(posted.runUntil([&] { return hasEvent(controller.state(), "连接日志 " + logFile + " 又能写入了"); }))
        << ::testing::PrintToString(controller.state().recentEvents);
    auto last = log->lastLineAfterPending();
    EXPECT_TRUE(last && last->ends_with(" host quit")) << last.value_or("no line");
}

}  // namespace
}  // namespace lumetra
