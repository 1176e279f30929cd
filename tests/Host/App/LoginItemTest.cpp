// Start at login: the shipped unit passes systemd's own check, the backend speaks to systemctl
// with exactly the expected argv (a stand-in script records it; no user manager runs here), and
// the autostart entry is read back by the programs desktops use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/HostProgram.hpp"

#include "Platform/LoginItem/LoginItem.hpp"
#include "StandInSystemctl.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"

namespace lumetra {
namespace {

namespace fs = std::filesystem;

using test::readText;
using test::StandInSystemctl;

struct TempDir {
    test::TempDir dir{"lumetra-app-unit"};
    const fs::path& path = dir.path();
};

const fs::path shippedUnit = fs::path(LUMETRA_SOURCE_DIR) / "Platform/LoginItem/com.orbelvane.lumetra.host.service";

TEST(LoginItemUnit, PassesSystemdAnalyzeVerify) {
    TempDir dir;
    auto home = dir.path / "home";
    auto exe = home / ".local/opt/lumetra-host/bin/lumetra-host-app";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/true", exe);
    fs::create_directories(dir.path / "run");
    ::chmod((dir.path / "run").c_str(), 0700);
    fs::copy_file(shippedUnit, dir.path / std::string(launchAgentUnitName));
    auto out = test::commandOutput("HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (dir.path / "run").string() +
                                   "' systemd-analyze verify --user '" + (dir.path / std::string(launchAgentUnitName)).string() +
                                   "' 2>&1; echo rc=$?");
    EXPECT_EQ(out, "rc=0\n");

    // The check is real: the same unit without its program fails it.
    fs::remove(exe);
    out = test::commandOutput("HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (dir.path / "run").string() +
                              "' systemd-analyze verify --user '" + (dir.path / std::string(launchAgentUnitName)).string() +
                              "' 2>&1; echo rc=$?");
    EXPECT_NE(out, "rc=0\n");

    auto unit = readText(shippedUnit);
    for (const char* line : {"Restart=on-failure\n", "WorkingDirectory=%h\n", "PartOf=graphical-session.target\n",
                             "WantedBy=graphical-session.target\n", "Environment=LUMETRA_HOST_UNIT=com.orbelvane.lumetra.host.service\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
}

// A program that records each start (its own path) in `log`.
void writeProgram(const fs::path& program, const fs::path& log) {
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" >> '" << log.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
}

LoginItem::SystemdOptions options(const StandInSystemctl& systemctl, const fs::path& autostart, const fs::path& program) {
    LoginItem::SystemdOptions o;
    o.systemctl = systemctl.script.string();
    o.autostartFolder = autostart;
    o.program = program;
    return o;
}

TEST(LoginItemSystemd, RunsSystemctlWithTheUnitsArgv) {
    StandInSystemctl systemctl;
    TempDir dir;
    auto item = LoginItem::createSystemd(options(systemctl, dir.path / "autostart", dir.path / "app"));
    systemctl.answer("");
    ::setenv("DISPLAY", ":97", 1);
    ::unsetenv("XAUTHORITY");
    EXPECT_TRUE(item->registerItem().ok());
    EXPECT_TRUE(item->start().ok());
    EXPECT_TRUE(item->unregisterItem().ok());
    ::unsetenv("DISPLAY");
    systemctl.answer("enabled\n");
    systemctl.answer("is-active", "active", 0);
    EXPECT_EQ(item->status(), LoginItem::Status::enabled);
    EXPECT_EQ(systemctl.argv(),
              "--user\nenable\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\nimport-environment\nDISPLAY\n--\n"
              "--user\nstart\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\ndisable\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\nis-active\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\nstop\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\nis-enabled\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\nis-active\ngraphical-session.target\n--\n");
}

// The switch's entry, in the autostart folder desktops read ($XDG_CONFIG_HOME/autostart), valid
// for desktop-file-validate and started by GLib's reader (GNOME's, Xfce's, MATE's, Cinnamon's)
// also from a folder whose name holds every character Exec quoting reserves; turning the switch
// off removes it.
TEST(LoginItemAutostart, EntryWrittenAndRemovedWithTheSwitch) {
    StandInSystemctl systemctl;
    TempDir dir;
    systemctl.answer("");
    auto starts = dir.path / "starts";

    const char* savedHome = std::getenv("HOME");
    std::string home = savedHome ? savedHome : "";
    ::setenv("HOME", (dir.path / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    auto byDefault = LoginItem::createSystemd({systemctl.script.string()});
    auto registered = byDefault->registerItem();
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(registered.ok()) << registered.error();
    auto entry = dir.path / "config/autostart/com.orbelvane.lumetra.host.desktop";
    EXPECT_NE(readText(entry).find("\nExec=\"" + (dir.path / "home/.local/opt/lumetra-host/bin/lumetra-host-app").string() + "\"\n"),
              std::string::npos)
        << readText(entry);
    EXPECT_EQ(test::commandOutput("python3 '" LUMETRA_SOURCE_DIR "/scripts/check-texts' --files '" + entry.string() +
                                  "' 2>&1; echo rc=$?"),
              "rc=0\n");

    auto program = dir.path / "it's a \"quoted\" $HOME `x` \\ copy" / "lumetra-host-app";
    writeProgram(program, starts);
    auto item = LoginItem::createSystemd(options(systemctl, dir.path / "autostart", program));
    ASSERT_TRUE(item->registerItem().ok());
    entry = dir.path / "autostart/com.orbelvane.lumetra.host.desktop";
    EXPECT_EQ(test::commandOutput("desktop-file-validate '" + entry.string() + "' 2>&1; echo rc=$?"), "rc=0\n");
    test::commandOutput("env DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path / "no-bus").string() + " gio launch '" +
                        entry.string() + "' 2>&1");
    EXPECT_TRUE(test::waitUntil([&] { return readText(starts) == program.string() + "\n"; }, std::chrono::seconds(10)))
        << readText(starts) << readText(entry);

    EXPECT_TRUE(item->unregisterItem().ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(dir.path / "autostart"));
}

// What the switch shows is what the next login does: the unit alone starts nothing on a desktop
// without graphical-session.target; the entry starts the app wherever the desktop runs it, as
// dex (the autostart runner of window managers such as i3) agrees.
TEST(LoginItemAutostart, StatusSaysWhatTheNextLoginDoes) {
    StandInSystemctl systemctl;
    TempDir dir;
    auto autostart = dir.path / "autostart";
    auto program = dir.path / "opt/bin/lumetra-host-app";
    auto entry = autostart / "com.orbelvane.lumetra.host.desktop";
    auto item = LoginItem::createSystemd(options(systemctl, autostart, program));
    using enum LoginItem::Status;
    enum Entry { none, written, hiddenByTheDesktop, offInGnome, programGone };
    struct Case {
        const char* unit;
        bool sessionTarget;
        Entry entry;
        LoginItem::Status expected;
    } cases[] = {{"enabled", false, none, notRegistered},  // Xfce, LXQt, MATE, i3: nothing starts the unit
                 {"enabled", true, none, enabled},         // GNOME, Plasma
                 {"enabled", false, written, enabled},
                 {"enabled", false, hiddenByTheDesktop, notRegistered},
                 {"enabled", false, offInGnome, notRegistered},
                 {"enabled", false, programGone, notRegistered},
                 {"disabled", false, written, enabled},  // the entry's copy enables the unit again
                 {"disabled", true, none, notRegistered},
                 {"linked", false, none, notRegistered},
                 {"masked", false, written, requiresApproval},
                 {"not-found", false, written, notFound},
                 {"", false, written, notFound}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " entry " + std::to_string(int(c.entry)) + (c.sessionTarget ? " session target" : ""));
        fs::remove_all(dir.path / "opt");
        writeProgram(program, dir.path / "starts");
        systemctl.answer("");
        ASSERT_TRUE(item->unregisterItem().ok());
        if (c.entry != none) {
            ASSERT_TRUE(item->registerItem().ok());
        }
        if (c.entry == hiddenByTheDesktop) std::ofstream(entry, std::ios::app) << "Hidden=true\n";
        if (c.entry == offInGnome) std::ofstream(entry, std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
        if (c.entry == programGone) fs::remove(program);
        systemctl.answer(std::string(c.unit) + "\n", std::string(c.unit) == "enabled" ? 0 : 1);
        systemctl.answer("is-active", c.sessionTarget ? "active" : "inactive", c.sessionTarget ? 0 : 3);
        EXPECT_EQ(item->status(), c.expected);
        if (c.entry != offInGnome) {
            auto runs = test::commandOutput("dex --autostart --dry-run --environment XFCE --search-paths '" + autostart.string() +
                                            "' 2>&1");
            EXPECT_EQ(runs.find("Executing command: " + program.string()) != std::string::npos, c.entry == written) << runs;
        }
    }
}

// Turning the switch off: disable, then stop only a copy the unit runs or is about to restart,
// each judged by its exit status; the links systemctl reports removing are no failure, also beside one.
TEST(LoginItemSystemd, TurningOffJudgesEachStepByItsExitStatus) {
    const std::string removed =
        "Removed \"/home/u/.config/systemd/user/graphical-session.target.wants/com.orbelvane.lumetra.host.service\".\n";
    struct Case {
        const char* name;
        int disableStatus;
        std::string disableErrors;
        const char* state;  // is-active's answer
        int stopStatus;
        std::optional<std::string> failure;
        size_t stops;
    };
    const std::vector<Case> cases = {
        {"disabled, nothing runs", 0, removed, "inactive", 0, std::nullopt, 0},
        {"disabled, the crashed copy not restarted", 0, removed, "failed", 0, std::nullopt, 0},
        {"disabled, the unit's copy stopped", 0, removed, "active", 0, std::nullopt, 1},
        // Restart=on-failure between a crash and the restart: the copy to come is stopped too.
        {"disabled, the restart of a crashed copy stopped", 0, removed, "activating", 0, std::nullopt, 1},
        {"disable fails after a removal", 1, removed + "Failed to disable unit: Access denied\n", "active", 0,
         "Failed to disable unit: Access denied", 0},
        {"disable fails without a word", 1, removed, "active", 0, "systemctl exited with status 1", 0},
        {"the stop fails", 0, removed, "active", 1, "Failed to stop com.orbelvane.lumetra.host.service: Access denied", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInSystemctl systemctl;
        TempDir dir;
        auto item = LoginItem::createSystemd(options(systemctl, dir.path / "autostart", dir.path / "app"));
        systemctl.answer("");
        systemctl.answer("disable", "", c.disableStatus, c.disableErrors);
        systemctl.answer("is-active", c.state, std::string(c.state) == "active" ? 0 : 3, "");
        systemctl.answer("stop", "", c.stopStatus,
                         c.stopStatus ? "Failed to stop com.orbelvane.lumetra.host.service: Access denied\n" : "");
        auto outcome = item->unregisterItem();
        EXPECT_EQ(outcome.ok() ? std::nullopt : std::optional(outcome.error()), c.failure);
        EXPECT_EQ(systemctl.runs("stop"), c.stops);
    }
}

TEST(LoginItemSystemd, FailuresWithTheToolsText) {
    StandInSystemctl systemctl;
    TempDir dir;
    auto entry = dir.path / "autostart/com.orbelvane.lumetra.host.desktop";
    auto item = LoginItem::createSystemd(options(systemctl, dir.path / "autostart", dir.path / "app"));
    systemctl.answer("", 1, "Failed to connect to bus: No medium found\n");
    auto failed = item->registerItem();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to connect to bus: No medium found");
    EXPECT_FALSE(fs::exists(entry));  // no entry whose copy could not hand over to the unit

    // Off removes the entry even when the user manager cannot be reached.
    systemctl.answer("");
    ASSERT_TRUE(item->registerItem().ok());
    systemctl.answer("", 1, "Failed to connect to bus: No medium found\n");
    EXPECT_FALSE(item->unregisterItem().ok());
    EXPECT_FALSE(fs::exists(entry));

    // No systemctl at all: not found, and a register that says why.
    auto absent = options(systemctl, dir.path / "autostart", dir.path / "app");
    absent.systemctl = (dir.path / "absent").string();
    auto missing = LoginItem::createSystemd(absent);
    EXPECT_EQ(missing->status(), LoginItem::Status::notFound);
    EXPECT_FALSE(missing->registerItem().ok());
}

}  // namespace
}  // namespace lumetra
