// The real lumetra-host-app on a test X server: as a tray icon inside a real tray host
// (trayer, XEmbed), whose click opens the panel, and, without a tray host, as a window from
// the start. SIGTERM ends it with status 0 and "host quit" as the log's last line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "Platform/LoginItem/LoginItem.hpp"
#include "e2e/HostProgram.hpp"
#include "support/Shell.hpp"
#include "support/TestDisplay.hpp"

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;

// Mapped windows of the app titled exactly "Lumetra Host" at least `minWidth` wide: the panel by
// default (the tray icon's own window inside the tray host carries the title too).
std::vector<std::string> panelWindows(int minWidth = 300) {
    // By the program's class, then by title: xdotool's title search misses a dialog's window.
    std::istringstream in(commandOutput("xdotool search --classname '^lumetra-host-app$' 2>/dev/null"));
    std::vector<std::string> out;
    for (std::string id; in >> id;) {
        auto info = commandOutput("xwininfo -id " + id + " 2>/dev/null");
        int w = 0;
        auto at = info.find("Width: ");
        if (info.find("\"Lumetra Host\"") != std::string::npos && info.find("Map State: IsViewable") != std::string::npos &&
            at != std::string::npos &&
            std::sscanf(info.c_str() + at, "Width: %d", &w) == 1 && w >= minWidth) {
            out.push_back(id);
        }
    }
    return out;
}

// The pids named by the registry's files in `folder` ("<pid>.lock"), the stale ones too.
std::vector<int> lockFilePids(const std::filesystem::path& folder) {
    std::vector<int> out;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.ends_with(".lock") && std::atoi(name.c_str()) > 0) out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

class AppProgram : public ::testing::Test {
protected:
    void SetUp() override {
        display = useTestDisplay("xvfb_app_program");
        if (display.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(home.ok());
        home.writeSettings({{"rendezvous", false}});
        ::mkdir((home.dir() / "run").c_str(), 0700);
    }

    std::unique_ptr<Child> startApp(std::vector<std::pair<std::string, std::string>> extra = {},
                                    const std::string& name = "app",
                                    std::string program = std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host-app",
                                    std::vector<std::string> arguments = {}) {
        auto env = home.environment();
        env.insert(env.end(), {{"DISPLAY", display},
                               {"HOME", home.dir().string()},
                               {"XDG_RUNTIME_DIR", (home.dir() / "run").string()},
                               {"XDG_DATA_HOME", (home.dir() / "data").string()},
                               {"LUMETRA_TAILSCALE_DIRS", ""},
                               // No session bus: Qt takes the XEmbed tray, the one trayer hosts.
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.dir() / "no-bus").string()},
                               {"QT_QPA_PLATFORM", "xcb"}});
        env.insert(env.end(), extra.begin(), extra.end());
        arguments.insert(arguments.begin(), program);
        return std::make_unique<Child>(arguments, env, home.dir() / (name + ".out"), home.dir() / (name + ".err"));
    }

    void quitsCleanlyOnSigterm(Child& app, size_t runs = 1) {
        app.signal(SIGTERM);
        EXPECT_EQ(app.exitCode(10s), 0) << app.errors();
        auto lines = home.logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "host quit");
        EXPECT_EQ(home.countLines("host started "), runs);
    }

    // The bundle the build lays out, copied into a "Downloads" folder with a push key beside
    // it, started; `question` is the window of its question, once it shows.
    std::unique_ptr<Child> startDownloadedCopy(std::string& question) {
        namespace fs = std::filesystem;
        auto downloads = home.dir() / "Downloads";
        fs::create_directories(downloads);
        fs::copy(fs::path(LUMETRA_BINARY_DIR) / "bundle/lumetra-host", downloads / "lumetra-host", fs::copy_options::recursive);
        std::ofstream(downloads / "AuthKey_TEST123.p8") << "-----BEGIN PRIVATE KEY-----\n";
        auto app = startApp({}, "download", (downloads / "lumetra-host/bin/lumetra-host-app").string());
        waitUntil([&] {
            auto windows = panelWindows(100);
            if (!windows.empty()) question = windows.front();
            return !question.empty();
        }, 20s);
        EXPECT_FALSE(question.empty()) << app->errors() << commandOutput("xwininfo -root -tree");
        return app;
    }

    std::string display;
    HostHome home;
};

TEST_F(AppProgram, WithoutATrayThePanelIsAWindowFromTheStart) {
    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->output() << app->errors();
    EXPECT_TRUE(waitUntil([] { return panelWindows().size() == 1; }, 10s));
    EXPECT_TRUE(home.waitForLine("host started 0.1.0 (1), by hand"));
    quitsCleanlyOnSigterm(*app);
    EXPECT_EQ(home.countLines("previous run ended unexpectedly"), 0u);
}

// A log that ends without "host quit" is quoted, time stamp and all; a settings file with one
// bad key is kept aside, not overwritten with the defaults.
TEST_F(AppProgram, StartUpAfterACrashWithABadSettingsFile) {
    std::filesystem::create_directories(home.state());
    std::ofstream(home.log()) << "2026-12-18T23:04:05+01:00 privacy screen on\n";
    home.writeSettings({{"rendezvous", false}, {"port", "7420"}});
    std::ofstream(home.config() / "paired-devices.json") << R"([{"id": "dev-x", "key": 5})";
    auto app = startApp();
    ASSERT_TRUE(home.waitForLine("host started ", 20s)) << app->errors();
    const auto pairings = (home.config() / "paired-devices.json").string();
    ASSERT_TRUE(home.waitForLine(pairings + " is not a JSON array", 10s)) << app->errors();
    auto lines = home.logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "previous run ended unexpectedly (last entry: 2026-12-18T23:04:05+01:00 privacy screen on)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        pairings + " is not a JSON array; moved it to " + pairings +
                            ".unreadable and starting with no paired phones"),
              lines.end());
    EXPECT_TRUE(std::filesystem::exists(home.config() / "host.json.unreadable"));
    EXPECT_NE(readText(home.config() / "host.json.unreadable").find("\"7420\""), std::string::npos);
    quitsCleanlyOnSigterm(*app);
}

// One copy: a second copy started by hand yields at once; a copy the user unit starts ends the
// hand-started one, which quits through its normal path. The unit here is one that an install
// has not rewritten yet, which sets XPC_SERVICE_NAME.
TEST_F(AppProgram, OneRunningCopy) {
    auto first = startApp({}, "first");
    ASSERT_TRUE(first->waitForOutput("no tray", 20s)) << first->errors();
    auto second = startApp({}, "second");
    EXPECT_EQ(second->exitCode(20s), 0);
    EXPECT_EQ(second->output().find("no tray"), std::string::npos);
    EXPECT_TRUE(first->running());

    auto byUnit = startApp({{"XPC_SERVICE_NAME", "com.orbelvane.lumetra.host"}}, "unit");  // as such a unit sets it
    EXPECT_EQ(first->exitCode(20s), 0) << first->errors();
    ASSERT_TRUE(byUnit->waitForOutput("no tray", 20s)) << byUnit->errors();
    EXPECT_TRUE(home.waitForLine("host started 0.1.0 (1), by systemd"));
    auto lines = home.logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "host quit"), 1);  // the first copy's
    quitsCleanlyOnSigterm(*byUnit, 2);
}

// Two copies started at the same moment, in a tray host (so a panel shows only when asked for):
// one stays, the other exits 0 and has the one that stays show its panel. Every round.
TEST_F(AppProgram, OfTwoCopiesStartedTogetherOneStaysAndShowsItsPanel) {
    Child trayer({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                  "--SetDockType", "false"},
                 {{"DISPLAY", display}}, home.dir() / "trayer.out", home.dir() / "trayer.err");
    ASSERT_TRUE(waitUntil([&] { return !commandOutput("xdotool search --name '^panel$' 2>/dev/null").empty(); }, 10s))
        << trayer.errors();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<Child> copies[2] = {startApp({}, "a" + std::to_string(round)), startApp({}, "b" + std::to_string(round))};
        Child* stays = nullptr;
        Child* left = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (int i = 0; i < 2; ++i) {
                if (copies[i]->wait(0ms)) {
                    left = copies[i].get();
                    stays = copies[1 - i].get();
                    return true;
                }
            }
            return false;
        }, 20s)) << "neither copy ended";
        EXPECT_EQ(left->exitCode(0ms), 0) << left->errors();
        ASSERT_TRUE(stays->waitForOutput("tray icon shown", 20s)) << stays->errors();
        EXPECT_TRUE(waitUntil([] { return panelWindows().size() == 1; }, 10s)) << "the copy that stays was not asked to show its panel";
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(stays->running()) << stays->errors();
        quitsCleanlyOnSigterm(*stays, size_t(round) + 1);
        EXPECT_TRUE(waitUntil([] { return panelWindows().empty(); }, 10s));
    }
}

// At a login where both paths fire (a session that starts graphical-session.target also runs
// autostart entries), in either order: the unit's copy, and the copy that dex (an autostart
// runner) starts from the entry the switch writes. One copy stays, the unit's.
TEST_F(AppProgram, AtLoginTheUnitAndTheAutostartEntryLeaveOneCopy) {
    namespace fs = std::filesystem;
    auto installed = home.dir() / ".local/opt/lumetra-host";
    fs::create_directories(installed.parent_path());
    fs::copy(fs::path(LUMETRA_BINARY_DIR) / "bundle/lumetra-host", installed, fs::copy_options::recursive);
    auto program = installed / "bin/lumetra-host-app";
    auto autostart = home.dir() / "config/autostart";
    fs::create_directories(autostart);
    std::ofstream(autostart / std::string(autostartEntryName)) << LoginItem::autostartEntry(program);
    auto folder = home.dir() / "run/lumetra-host";
    auto registry = InstanceRegistry::create(folder);
    auto copies = [&] {
        std::vector<int> out;
        for (auto& i : registry->others()) out.push_back(i.pid);
        return out;
    };
    auto runEntry = [&] {
        auto dex = startApp({}, "dex", "dex", {"--autostart", "--environment", "XFCE", "--search-paths", autostart.string()});
        EXPECT_EQ(dex->exitCode(20s), 0) << dex->errors();
    };
    // With the environment the shipped unit sets.
    std::vector<std::pair<std::string, std::string>> unitEnvironment;
    {
        std::istringstream unit(readText(installed / "share/lumetra-host" / std::string(launchAgentUnitName)));
        for (std::string line; std::getline(unit, line);) {
            if (!line.starts_with("Environment=")) continue;
            auto setting = line.substr(std::string_view("Environment=").size());
            auto equals = setting.find('=');
            unitEnvironment.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
        }
    }
    ASSERT_EQ(unitEnvironment.size(), 1u);
    auto startUnitCopy = [&] { return startApp(unitEnvironment, "unit", program.string()); };

    // The unit's copy first: the entry's copy shows up in the registry and yields.
    auto byUnit = startUnitCopy();
    ASSERT_TRUE(byUnit->waitForOutput("no tray", 20s)) << byUnit->errors();
    ASSERT_EQ(copies(), std::vector<int>{byUnit->pid()});
    runEntry();
    // A copy that exits leaves its lock file behind until the next look: the entry's copy came.
    EXPECT_TRUE(waitUntil([&] {
        for (int pid : lockFilePids(folder)) {
            if (pid != byUnit->pid()) return true;
        }
        return false;
    }, 20s));
    EXPECT_TRUE(waitUntil([&] { return copies() == std::vector<int>{byUnit->pid()}; }, 20s)) << copies().size();
    EXPECT_TRUE(byUnit->running());
    quitsCleanlyOnSigterm(*byUnit);

    // The entry's copy first: it runs, by hand, until the unit's copy ends it.
    runEntry();
    ASSERT_TRUE(waitUntil([&] { return home.countLines("host started 0.1.0 (1), by hand") == 1; }, 20s));
    ASSERT_EQ(copies().size(), 1u);
    byUnit = startUnitCopy();
    ASSERT_TRUE(byUnit->waitForOutput("no tray", 20s)) << byUnit->errors();
    EXPECT_TRUE(waitUntil([&] { return copies() == std::vector<int>{byUnit->pid()}; }, 20s)) << copies().size();
    EXPECT_EQ(home.countLines("host started 0.1.0 (1), by systemd"), 2u);
    quitsCleanlyOnSigterm(*byUnit, 3);
    EXPECT_EQ(home.countLines("host quit"), 3u);  // the entry's copy quit through its normal path too
}

TEST_F(AppProgram, InATrayHostTheIconsClickOpensThePanel) {
    Child trayer({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                  "--SetDockType", "false"},
                 {{"DISPLAY", display}}, home.dir() / "trayer.out", home.dir() / "trayer.err");
    std::string panel;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream in(commandOutput("xdotool search --name '^panel$' 2>/dev/null"));
        return bool(in >> panel);
    }, 10s)) << trayer.errors();

    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("tray icon shown", 20s)) << app->output() << app->errors();
    // The icon sits in the tray host; no panel until it is clicked.
    ASSERT_TRUE(waitUntil([&] {
        auto tree = commandOutput("xwininfo -tree -id " + panel);
        return tree.find("\"Lumetra Host\"") != std::string::npos;
    }, 10s)) << commandOutput("xwininfo -root -tree");
    EXPECT_TRUE(panelWindows().empty());

    auto geometry = commandOutput("xdotool getwindowgeometry " + panel);
    int x = 0, y = 0;
    auto at = geometry.find("Position: ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Position: %d,%d", &x, &y), 2);
    auto click = [&] { commandOutput("xdotool mousemove " + std::to_string(x + 12) + " " + std::to_string(y + 16) + " click 1"); };
    click();
    EXPECT_TRUE(waitUntil([] { return panelWindows().size() == 1; }, 10s)) << commandOutput("xwininfo -root -tree");
    click();  // a second click closes it
    EXPECT_TRUE(waitUntil([] { return panelWindows().empty(); }, 10s));
    // Another copy that yields asks this one to show its panel.
    app->signal(SIGUSR1);
    EXPECT_TRUE(waitUntil([] { return panelWindows().size() == 1; }, 10s));
    quitsCleanlyOnSigterm(*app);
}

// A downloaded copy (the bundle the build lays out, in a "Downloads" folder) asks to be
// installed; answered with Return, it installs itself with its menu entry and unit, moves the
// push key beside it into the settings folder at 0600, starts the installed copy and ends.
TEST_F(AppProgram, DownloadedCopyInstallsItselfAndStartsTheInstalledCopy) {
    namespace fs = std::filesystem;
    auto downloads = home.dir() / "Downloads";
    std::string question;
    auto app = startDownloadedCopy(question);
    ASSERT_FALSE(question.empty());
    auto key = home.config() / "AuthKey_TEST123.p8";
    EXPECT_TRUE(fs::exists(key));  // imported before the question
    commandOutput("xdotool windowfocus --sync " + question + " key Return");
    EXPECT_EQ(app->exitCode(20s), 0) << app->errors();

    auto installed = home.dir() / ".local/opt/lumetra-host";
    EXPECT_TRUE(fs::exists(installed / "bin/lumetra-host-app"));
    EXPECT_TRUE(fs::exists(installed / "bin/lumetra-host"));
    EXPECT_TRUE(fs::exists(installed / "share/lumetra-host/help/index.html"));
    auto entry = readText(home.dir() / "data/applications/lumetra-host.desktop");
    EXPECT_NE(entry.find("Exec=\"" + (installed / "bin/lumetra-host-app").string() + "\""), std::string::npos) << entry;
    auto unit = readText(home.dir() / "config/systemd/user/com.orbelvane.lumetra.host.service");
    EXPECT_NE(unit.find("ExecStart=%h/.local/opt/lumetra-host/bin/lumetra-host-app"), std::string::npos) << unit;
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(downloads / "AuthKey_TEST123.p8"));
    EXPECT_TRUE(home.waitForLine("live activity: imported push key AuthKey_TEST123.p8 from the install folder"));

    // The installed copy runs (by hand: no user manager here takes it over) and quits cleanly.
    ASSERT_TRUE(home.waitForLine("host started ", 20s)) << app->output() << app->errors();
    pid_t copy = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (int pid : lockFilePids(home.dir() / "run/lumetra-host")) copy = pid;
        return copy > 0 && ::kill(copy, 0) == 0;
    }, 10s));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copy) + "/exe"), installed / "bin/lumetra-host-app");
    ASSERT_TRUE(waitUntil([] { return panelWindows().size() == 1; }, 10s));
    ::kill(copy, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return ::kill(copy, 0) != 0; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return !home.logLines().empty() && home.logLines().back() == "host quit"; }, 5s));
}

// While the question is open nothing runs yet: SIGTERM ends the copy at once, nothing installed.
TEST_F(AppProgram, SigtermWhileTheInstallQuestionIsOpen) {
    std::string question;
    auto app = startDownloadedCopy(question);
    ASSERT_FALSE(question.empty());
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(home.dir() / ".local/opt/lumetra-host"));
    EXPECT_EQ(home.countLines("host started"), 0u);
}

}  // namespace
}  // namespace lumetra::test
