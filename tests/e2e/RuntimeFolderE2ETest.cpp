// The tray app where XDG_RUNTIME_DIR is unset, so that its runtime folder is
// $TMPDIR/lumetra-host-<uid>, and another local user (uid 65534, through setpriv) made that
// folder first and put in it what would stop or misdirect the app; and a copy of this user's
// that hangs in its start-up decision. Run as root. In every row the app shows its panel and
// says why it does not use the folder or wait, and no file outside the folder changes.
#include <sys/stat.h>

#include <set>

#include "e2e/Desktop.hpp"

namespace lumetra::test {
namespace {

// `script` as uid 65534 in the folder `cwd`, which that user reaches from there although the
// folders above it are root's alone. The script has no single quote.
std::string asOtherUser(const fs::path& cwd, const std::string& script) {
    return "cd '" + cwd.string() + "' && exec setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + script + "'";
}

bool lockHeld(const fs::path& file) { return runCommand("flock -n '" + file.string() + "' true 2>/dev/null").status != 0; }

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ignored;
    for (auto& e : fs::directory_iterator(dir, ignored)) out.insert(e.path().filename().string());
    return out;
}

class RuntimeFolder : public DesktopTest {
protected:
    void SetUp() override {
        display = useTestDisplay("xvfb_runtime_folder");
        prepareSession();
    }
};

TEST_F(RuntimeFolder, WhatAnotherUserOrAHungCopyLeftThereNeitherStopsTheAppNorLeadsItsWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
    if (display.empty()) GTEST_SKIP() << "no test X server";
    startDesktop(1280, 800);
    const auto precious = home.dir() / "precious";
    struct stat settings {};
    ASSERT_EQ(::stat(home.config().c_str(), &settings), 0);
    const std::string note = "settings-" + std::to_string(settings.st_dev) + "-" + std::to_string(settings.st_ino) + ".holder";

    enum Plant { nothing, noteLink, copyLock, decisionLock, hungCopy };
    struct Case {
        const char* name;
        Plant plant;
    } cases[] = {
        {"a folder of another user", nothing},
        {"a link in place of the note", noteLink},
        {"another user's running-copy lock", copyLock},
        {"another user's decision lock", decisionLock},
        {"a copy of this user's hung in its decision", hungCopy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(precious) << "precious";
        auto tmp = home.dir() / ("tmp-" + std::to_string(int(c.plant)));
        fs::create_directory(tmp);
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
        // The folder the app would use, made by the other user, or by this user for the hung copy.
        fs::path folder;
        std::unique_ptr<Child> holder;
        std::vector<std::pair<std::string, std::string>> environment = {
            {"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", ""}, {"LUMETRA_LOG_STDERR", "1"}};
        std::string said;
        if (c.plant == hungCopy) {
            folder = home.dir() / "run/lumetra-host";
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
            environment[1].second = (home.dir() / "run").string();
            // It holds the decision and its own registry lock, and has written its pid, as a copy
            // that hangs while it decides.
            holder = std::make_unique<Child>(
                std::vector<std::string>{"sh", "-c",
                                         "cd '" + folder.string() +
                                             "' && exec 3>decision 4>\"$$.lock\" && flock 3 && flock 4 && echo $$ >&3 && exec sleep 60"},
                std::vector<std::pair<std::string, std::string>>{}, tmp / "holder.out", tmp / "holder.err");
            ASSERT_TRUE(waitUntil([&] { return lockHeld(folder / "decision") && fs::file_size(folder / "decision") > 0; }, 5s));
            said = "another copy (pid " + std::to_string(holder->pid()) +
                   ") has been deciding for 10 s without an end; deciding without it";
        } else {
            folder = tmp / "lumetra-host-0";
            ASSERT_EQ(runCommand(asOtherUser(tmp, "mkdir lumetra-host-0 && chmod 777 lumetra-host-0")).status, 0);
            if (c.plant == noteLink) {
                ASSERT_EQ(runCommand(asOtherUser(folder, "ln -s " + precious.string() + " " + note)).status, 0);
            }
            if (c.plant == copyLock || c.plant == decisionLock) {
                // A lock file named after its holder's pid, or the decision's.
                auto script = c.plant == copyLock ? "exec flock -o -x \"$$.lock\" sleep 60" : "exec flock -o -x decision sleep 60";
                holder = std::make_unique<Child>(std::vector<std::string>{"sh", "-c", asOtherUser(folder, script)},
                                                 std::vector<std::pair<std::string, std::string>>{}, tmp / "holder.out",
                                                 tmp / "holder.err");
                auto held = folder / (c.plant == copyLock ? std::to_string(holder->pid()) + ".lock" : "decision");
                ASSERT_TRUE(waitUntil([&] { return lockHeld(held); }, 5s)) << holder->errors();
            }
            said = "the runtime folder " + folder.string() + " belongs to uid 65534, not to this user (uid 0): it is not used";
        }
        const auto before = entries(folder);

        auto app = startApp("app-" + std::to_string(int(c.plant)), {}, {}, environment);
        EXPECT_TRUE(waitUntil([] { return bool(panelWindow()); }, c.plant == hungCopy ? 30s : 20s)) << app->errors();
        EXPECT_NE(app->errors().find(said), std::string::npos) << app->errors();
        EXPECT_EQ(readText(precious), "precious");
        if (c.plant != hungCopy) {
            EXPECT_EQ(entries(folder), before);
        }
        // Not taken for a running copy to show its panel (SIGUSR1 would have ended it).
        if (holder) {
            EXPECT_FALSE(holder->wait(0ms)) << holder->errors();
        }
        app->signal(SIGTERM);
        EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
        ASSERT_TRUE(waitUntil([] { return !panelWindow(); }, 5s));
    }
}

}  // namespace
}  // namespace lumetra::test
