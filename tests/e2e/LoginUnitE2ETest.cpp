// The shipped unit under a real user service manager (systemd --user, in a mount namespace of the
// test's own where /run/systemd/system says that systemd runs), starting the installed tray app
// on the test X server as a login does. Needs root; skipped where the manager cannot run.
#include <unistd.h>

#include "e2e/Desktop.hpp"
#include "support/SmallDisk.hpp"

namespace lumetra::test {
namespace {

const std::string unit = "com.orbelvane.lumetra.host.service";

class LoginUnit : public DesktopTest {
protected:
    void SetUp() override {
        display = useTestDisplay("xvfb_login_unit");
        if (display.empty()) GTEST_SKIP() << "no test X server";
        if (::access("/lib/systemd/systemd", X_OK) != 0) GTEST_SKIP() << "no systemd";
        runFolder = std::make_unique<SmallDisk>("/run/systemd");
        if (!runFolder->ok()) GTEST_SKIP() << "needs root for a mount namespace of its own";
        fs::create_directories("/run/systemd/system");
        prepareSession();
        ASSERT_TRUE(setScreenMode(1280, 800));
        // Installed as the installer leaves it: the bundle and the unit beside the user's units.
        bundleAt(home.dir() / ".local/opt/lumetra-host");
        auto units = home.dir() / "config/systemd/user";
        fs::create_directories(units);
        fs::copy_file(fs::path(LUMETRA_SOURCE_DIR) / "Platform/LoginItem" / unit, units / unit);
        manager = std::make_unique<Child>(std::vector<std::string>{"/lib/systemd/systemd", "--user"}, appEnvironment(),
                                          home.dir() / "manager.out", home.dir() / "manager.err");
        std::string state;
        if (!waitUntil([&] {
                state = systemctl("is-system-running");
                return state.starts_with("running") || state.starts_with("degraded");
            }, 20s)) {
            GTEST_SKIP() << "the user service manager does not run here: " << state << manager->errors();
        }
    }
    void TearDown() override {
        if (manager) {
            manager->signal(SIGTERM);
            (void)manager->wait(10s);
        }
        DesktopTest::TearDown();
    }
    // systemctl --user with `arguments`: what it printed.
    std::string systemctl(const std::string& arguments) const {
        return commandOutput("XDG_RUNTIME_DIR='" + (home.dir() / "run").string() + "' systemctl --user " + arguments +
                             " 2>&1");
    }
    std::string property(const std::string& name) const {
        auto value = systemctl("show -p " + name + " --value " + unit);
        return value.substr(0, value.find('\n'));
    }

    std::unique_ptr<SmallDisk> runFolder;
    std::unique_ptr<Child> manager;
};

// Beside a lumetra-host on the same settings the unit's copy shows its dialog once and, once it is
// closed, ends with a status the unit does not restart: no second start 2 s later, no dialog again.
TEST_F(LoginUnit, TheUnitsCopyBesideAHeadlessHostIsStartedOnce) {
    auto headless = home.startHost(
        {{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}, {"XDG_RUNTIME_DIR", (home.dir() / "run").string()}}, {}, "headless");
    ASSERT_TRUE(home.waitForLine("host started ")) << headless->errors();
    ASSERT_EQ(systemctl("start " + unit), "");
    auto dialog = waitForAppWindow();
    ASSERT_FALSE(dialog.empty()) << systemctl("status --no-pager " + unit);
    commandOutput("xdotool windowfocus --sync " + dialog + " key Return");
    ASSERT_TRUE(waitUntil([&] { return property("ActiveState") != "active"; }, 10s)) << systemctl("status --no-pager " + unit);
    EXPECT_EQ(property("ExecMainStatus"), "0");
    // The unit's restart would come 2 s after the end.
    EXPECT_TRUE(waitForAppWindow(4s).empty()) << "the dialog came back";
    EXPECT_EQ(property("NRestarts"), "0");
    EXPECT_EQ(property("ActiveState"), "inactive") << systemctl("status --no-pager " + unit);
    EXPECT_TRUE(headless->running());
    EXPECT_EQ(home.countLines("host started "), 1u) << readText(home.log());
    headless->signal(SIGTERM);
    EXPECT_EQ(headless->exitCode(10s), 0) << headless->errors();
}

}  // namespace
}  // namespace lumetra::test
