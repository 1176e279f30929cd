// The start-at-login state on the controller's 3-second refresh, read through the real systemd
// backend from a systemctl stand-in that can be made to wait: the refresh never waits for it, the
// panel keeps the last known value until the answer lands, and a slow answer never piles up reads
// or overwrites what the switch just set.
#include <gtest/gtest.h>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/Launch/AppDefaults.hpp"
#include "LumetraHost/App/Launch/LaunchSupervision.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "PostedWork.hpp"
#include "StandInSystemctl.hpp"
#include "support/SmallDisk.hpp"

namespace lumetra {
namespace {

using namespace std::chrono_literals;
using Status = LoginItem::Status;

LoginItem::SystemdOptions standInOptions(const test::StandInSystemctl& systemctl, const std::filesystem::path& dir) {
    LoginItem::SystemdOptions options;
    options.systemctl = systemctl.script.string();
    options.autostartFolder = dir / "autostart";
    options.program = dir / "lumetra-host-app";  // absent: only the session target starts the unit
    return options;
}

// What a controller needs besides its login item: a pairing store in `dir` and the UI queue.
struct Surroundings {
    explicit Surroundings(const std::filesystem::path& dir)
        : log(dir / "state"), store(PairingStore::create(dir / "paired-devices.json", Clock::system(), &log)) {}
    HostController::Environment environment(LoginItem* item) {
        HostController::Environment env;
        env.postToMain = [this](std::function<void()> work) { posted.push(std::move(work)); };
        env.pairingStore = store.get();
        env.loginItem = item;
        return env;
    }
    ConnectionLog log;
    std::shared_ptr<PairingStore> store;
    test::PostedWork posted;
};

TEST(ControllerLoginItem, ASlowSystemctlHoldsNeitherTheRefreshNorTheSwitch) {
    test::StandInSystemctl systemctl;
    test::TempDir dir{"lumetra-app-controller"};
    auto options = standInOptions(systemctl, dir.path());
    options.timeout = 20s;  // far beyond any wait below; a refresh that waited would end at it
    auto item = LoginItem::createSystemd(options);
    Surroundings around(dir.path());
    auto& posted = around.posted;
    HostController controller(around.environment(item.get()));
    std::vector<Status> shown;
    controller.onChange = [&] { shown.push_back(controller.state().launchAgentStatus); };
    auto status = [&] { return controller.state().launchAgentStatus; };

    systemctl.answer("enabled\n");
    systemctl.answer("is-active", "active", 0);
    controller.refreshStatus();
    ASSERT_TRUE(posted.runUntil([&] { return status() == Status::enabled; }));

    // The next answer waits: the refreshes return and keep showing the last value, with one
    // read running, not one per refresh.
    systemctl.answer("disabled\n", 1);
    systemctl.hold();
    controller.refreshStatus();
    ASSERT_TRUE(test::waitUntil([&] { return systemctl.runs("is-enabled") == 2; }, 20s));
    for (int i = 0; i < 3; ++i) controller.refreshStatus();
    posted.runAll();
    EXPECT_EQ(status(), Status::enabled);
    ASSERT_TRUE(systemctl.release());
    ASSERT_TRUE(posted.runUntil([&] { return status() == Status::notRegistered; }));
    EXPECT_EQ(systemctl.runs("is-enabled"), 2u);

    // A read that began before the switch lands after it: the switch's own reading stays.
    systemctl.answer("enabled\n");
    systemctl.hold();
    controller.refreshStatus();
    ASSERT_TRUE(test::waitUntil([&] { return systemctl.runs("is-enabled") == 3; }, 20s));
    systemctl.answer("masked\n", 1);
    controller.setLaunchAtLogin(false);
    EXPECT_EQ(status(), Status::requiresApproval);
    shown.clear();
    ASSERT_TRUE(systemctl.release());
    systemctl.answer("disabled\n", 1);
    // Refreshing until a later read shows its answer, so the held one has surely landed.
    ASSERT_TRUE(posted.runUntil([&] {
        if (status() == Status::notRegistered) return true;
        controller.refreshStatus();
        return false;
    }));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), Status::enabled), 0);
}

// The switch through the real supervisor and systemd backend: what the next login will do is
// shown, never the click, and a failure says why in the panel's words. The wish is kept either
// way (an installed copy applies it at its start).
TEST(ControllerLoginItem, TheSwitchShowsTheOutcomeAndWhyItDiffersFromTheWish) {
    const std::string noUnit = "Failed to enable unit, unit com.orbelvane.lumetra.host.service does not exist.";
    struct Case {
        const char* name;
        bool installed;
        bool before;  // enabled before the switch
        bool on;
        std::string error;   // systemctl's stderr; every verb but those below exits 1 with it
        bool enableWorks;
        bool disableWorks;
        bool after;
        std::optional<std::string> problem;
    } cases[] = {
        {"not installed: no unit to enable", false, false, true, noUnit, false, false, false,
         std::string(hoststate::launchAtLoginNeedsInstall)},
        {"not installed: an earlier install's unit is not this copy's to disable", false, true, false, "", false, false,
         true, std::string(hoststate::launchAtLoginOffNeedsInstall)},
        {"installed, enable fails", true, false, true, "Failed to connect to bus: No medium found", false, false, false,
         "没能打开：Failed to connect to bus: No medium found"},
        {"installed, enable works", true, false, true, "", true, false, true, std::nullopt},
        {"off, but the unit stays enabled", true, true, false, "Failed to disable unit: Access denied", false, false, true,
         "没能关闭：Failed to disable unit: Access denied"},
        {"off works", true, true, false, "", false, true, false, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::StandInSystemctl systemctl;
        test::TempDir dir{"lumetra-app-switch"};
        auto options = standInOptions(systemctl, dir.path());
        auto item = LoginItem::createSystemd(options);
        auto registry = InstanceRegistry::create(dir / "run");
        std::optional<bool> disabled;
        LaunchSupervisor::Environment launch;
        launch.installed = c.installed;
        launch.loginItem = item.get();
        launch.instances = registry.get();
        launch.setLaunchAtLoginDisabled = [&](bool d) -> lumetra::Status<std::string> {
            disabled = d;
            return {};
        };
        LaunchSupervisor supervisor(launch);
        Surroundings around(dir.path());
        auto& posted = around.posted;
        auto env = around.environment(item.get());
        env.supervisor = &supervisor;
        HostController controller(env);

        auto enabledAnswers = [&](bool enabled) {
            systemctl.answer("is-enabled", enabled ? "enabled" : "disabled", enabled ? 0 : 1);
            systemctl.answer("is-active", "active", 0);
        };
        systemctl.answer("", c.error.empty() ? 0 : 1, c.error);
        if (c.installed || c.before) enabledAnswers(c.before);
        controller.refreshStatus();
        ASSERT_TRUE(posted.runUntil([&] { return systemctl.runs("is-enabled") == 1; }));
        posted.runUntil([&] { return controller.launchAtLogin() == c.before; });
        ASSERT_EQ(controller.launchAtLogin(), c.before);

        systemctl.answer("enable", "", c.enableWorks ? 0 : 1);
        systemctl.answer("disable", "", c.disableWorks ? 0 : 1);
        systemctl.answer("start", "", 0);
        if (c.enableWorks) enabledAnswers(true);
        if (c.disableWorks) enabledAnswers(false);
        controller.setLaunchAtLogin(c.on);
        EXPECT_EQ(systemctl.runs("enable"), c.installed && c.on ? 1u : 0u) << "only an installed copy enables its unit";
        EXPECT_EQ(systemctl.runs("disable"), c.installed && !c.on ? 1u : 0u) << "and only it disables one";
        EXPECT_EQ(controller.launchAtLogin(), c.after);
        EXPECT_EQ(controller.state().launchAtLoginProblem, c.problem);
        EXPECT_EQ(disabled, !c.on);
        EXPECT_EQ(std::filesystem::exists(options.autostartFolder / std::string(autostartEntryName)), c.enableWorks);
        posted.runAll();

        // Once the next login does what was asked (here: the unit's state changed behind the
        // panel), the explanation goes at the next refresh.
        if (c.problem) {
            enabledAnswers(c.on);
            ASSERT_TRUE(posted.runUntil([&] {
                if (controller.launchAtLogin() == c.on) return true;
                controller.refreshStatus();
                return false;
            }));
            EXPECT_FALSE(controller.state().launchAtLoginProblem);
        }
    }
}

// The switch's wish on a settings folder that is full or read-only (a real small tmpfs): the
// panel and the recent events say it is not saved and why, the file keeps the old wish (what a
// restart would apply), and the wish is saved again every 30 s until it lands, which is said too.
TEST(ControllerLoginItem, AWishThatCannotBeSavedIsSaidAndRetriedUntilItLands) {
    enum Disk { full, readOnly };
    for (Disk disk : {full, readOnly}) {
        SCOPED_TRACE(disk == full ? "full" : "read-only");
        test::StandInSystemctl systemctl;
        test::TempDir dir{"lumetra-app-wish"};
        test::SmallDisk settings(dir / "settings", 64 * 1024);
        if (!settings.ok()) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
        auto file = settings.folder() / "app-defaults.json";
        ASSERT_TRUE(appdefaults::setLaunchAtLoginDisabled(false, file).ok());
        const std::string before = test::readText(file);
        ASSERT_TRUE(disk == full ? settings.fill() : settings.setReadOnly(true));

        auto item = LoginItem::createSystemd(standInOptions(systemctl, dir.path()));
        auto registry = InstanceRegistry::create(dir / "run");
        LaunchSupervisor::Environment launch;
        launch.installed = true;
        launch.loginItem = item.get();
        launch.instances = registry.get();
        launch.setLaunchAtLoginDisabled = [&](bool d) { return appdefaults::setLaunchAtLoginDisabled(d, file); };
        LaunchSupervisor supervisor(launch);
        Surroundings around(dir.path());
        ManualClock clock;
        // The unit's status is not what this test reads: no reads of it on the pool.
        auto env = around.environment(nullptr);
        env.supervisor = &supervisor;
        env.clock = &clock;
        HostController controller(env);

        systemctl.answer("");
        systemctl.answer("is-active", "inactive", 3);
        controller.setLaunchAtLogin(false);
        const std::string reason = "cannot save " + file.string() + ": " +
                                   std::strerror(disk == full ? ENOSPC : EROFS);
        EXPECT_EQ(controller.state().launchAtLoginNotSaved, hoststate::launchAtLoginNotSaved(reason, 30));
        ASSERT_FALSE(controller.state().recentEvents.empty());
        EXPECT_NE(controller.state().recentEvents.front().find("没能保存登录时自动启动的选择：" + reason), std::string::npos)
            << controller.state().recentEvents.front();
        EXPECT_EQ(test::readText(file), before);
        EXPECT_FALSE(appdefaults::launchAtLoginDisabled(file));  // a restart would turn it on again

        // Room again: not before the next retry, then it lands and says so.
        ASSERT_TRUE(disk == full ? (settings.free(), true) : settings.setReadOnly(false));
        clock.advance(std::chrono::seconds(20));
        controller.refreshStatus();
        EXPECT_FALSE(appdefaults::launchAtLoginDisabled(file));
        EXPECT_TRUE(controller.state().launchAtLoginNotSaved);
        clock.advance(std::chrono::seconds(10));
        controller.refreshStatus();
        EXPECT_TRUE(appdefaults::launchAtLoginDisabled(file));
        EXPECT_FALSE(controller.state().launchAtLoginNotSaved);
        EXPECT_NE(controller.state().recentEvents.front().find("已保存登录时自动启动的选择"), std::string::npos)
            << controller.state().recentEvents.front();
    }
}

}  // namespace
}  // namespace lumetra
