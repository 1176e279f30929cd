// The settings lock against real processes and folders: the lock on the settings folder, and
// the note in the runtime folder that names who holds it. A note folder that cannot be made or
// written, a stale or planted note, a folder of another user (uid 65534, as root) and a system
// without flock (a seccomp filter in a child) leave the host running, and no file outside the
// note folder changes through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "LumetraHost/App/SettingsLock.hpp"
#include "support/LockHolder.hpp"
#include "support/TempDir.hpp"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readText;

constexpr uid_t otherUser = 65534;

std::string noteName(const fs::path& settings) {
    struct stat st {};
    EXPECT_EQ(::stat(settings.c_str(), &st), 0);
    return "settings-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".holder";
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ignored;
    for (auto& e : fs::directory_iterator(dir, ignored)) out.insert(e.path().filename().string());
    return out;
}

// A pid that named a process a moment ago.
int deadPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// `work` in a child; its exit status.
int inChild(const std::function<int()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(work());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// From here on flock fails with ENOLCK in this process, as on a file system without locks.
bool withoutFlock() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class SettingsLock : public ::testing::Test {
protected:
    void TearDown() override {
        for (pid_t pid : children) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Another process holding `path` until the test ends; it leaves no note.
    void holdWithoutNote(const fs::path& path) { holders.push_back(std::make_unique<test::LockHolder>(path)); }
    // A child that takes the lock of `settings` as the tray app and stays.
    pid_t holdAsTrayApp(const fs::path& settings, const fs::path& notes) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            bool taken = settingslock::take(settings, settingslock::trayProgram, notes).ok();
            (void)!::write(ready[1], taken ? "y" : "n", 1);
            ::pause();
            ::_exit(0);
        }
        children.push_back(pid);
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'y');
        ::close(ready[0]);
        ::close(ready[1]);
        return pid;
    }

    test::TempDir dir{"lumetra-settings-lock"};
    std::vector<pid_t> children;
    std::vector<std::unique_ptr<test::LockHolder>> holders;
};

TEST_F(SettingsLock, TheHolderIsNamedByItsNote) {
    auto settings = dir / "settings";
    auto holder = holdAsTrayApp(settings, dir / "run");
    auto refused = settingslock::take(settings, settingslock::headlessProgram, dir / "run");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().pid, holder);
    EXPECT_EQ(refused.error().program, settingslock::trayProgram);
    EXPECT_EQ(refused.error().folder, settings);
}

// Each row locks a settings folder of its own (a lock lasts as long as this process).
TEST_F(SettingsLock, TheHostRunsWhateverTheNoteFolderHolds) {
    std::ofstream(dir / "precious") << "precious";
    std::ofstream(dir / "file") << "a file";
    struct Case {
        const char* name;
        fs::path notes;
        std::function<void(const fs::path& settings, const fs::path& note)> prepare;
        bool noted;  // this process's note is there afterwards
        std::string said;  // a part of the one line said about the folder; none when empty
        bool refused = false;  // the lock is another process's, and no live one is named
    } cases[] = {
        {"missing note folder", dir / "missing/run", {}, true, ""},
        {"note folder that cannot be made", dir / "file/run", {}, false, "/file/run cannot be made: Not a directory"},
        {"stale note of a dead pid",
         dir / "stale",
         [&](const fs::path&, const fs::path& note) {
             fs::create_directories(note.parent_path());
             std::ofstream(note) << deadPid() << "\nlumetra-host-app\n";
         },
         true, ""},
        {"stale note while the lock is held without a note",
         dir / "stale-held",
         [&](const fs::path& settings, const fs::path& note) {
             fs::create_directories(note.parent_path());
             std::ofstream(note) << deadPid() << "\nlumetra-host-app\n";
             holdWithoutNote(settings);
         },
         false, "", true},
        {"link in place of the note",
         dir / "linked",
         [&](const fs::path&, const fs::path& note) {
             fs::create_directories(note.parent_path());
             fs::create_symlink(dir / "precious", note);
         },
         true, ""},
        {"folder of another user with a link in place of the note",
         dir / "foreign",
         [&](const fs::path&, const fs::path& note) {
             fs::create_directories(note.parent_path());
             fs::create_symlink(dir / "precious", note);
             ASSERT_EQ(::lchown(note.c_str(), otherUser, otherUser), 0);
             ASSERT_EQ(::chown(note.parent_path().c_str(), otherUser, otherUser), 0);
             ASSERT_EQ(::chmod(note.parent_path().c_str(), 0777), 0);
         },
         false, "/foreign belongs to uid 65534, not to this user (uid 0)"},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    int row = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = dir / ("settings-" + std::to_string(row++));
        fs::create_directories(settings);
        auto note = c.notes / noteName(settings);
        if (c.prepare) c.prepare(settings, note);
        const auto before = entries(c.notes);
        std::optional<Status<settingslock::Holder>> taken;
        auto lines = test::logLinesOf("files", [&] {
            taken = settingslock::take(settings, settingslock::headlessProgram, c.notes);
            // Said once for each folder.
            if (!c.said.empty()) (void)settingslock::take(settings / "again", settingslock::headlessProgram, c.notes);
        });
        EXPECT_EQ(taken->ok(), !c.refused);
        if (c.refused && !taken->ok()) {
            EXPECT_EQ(taken->error().pid, std::nullopt);
        }
        EXPECT_EQ(readText(dir / "precious"), "precious");
        if (c.noted) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(note)));
            EXPECT_EQ(readText(note), std::to_string(::getpid()) + "\nlumetra-host\n");
            EXPECT_EQ(fs::status(c.notes).permissions(), fs::perms::owner_all);
        } else if (!c.refused) {
            EXPECT_EQ(entries(c.notes), before);
        }
        if (c.said.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            EXPECT_EQ(lines.size(), 1u);
            EXPECT_NE(lines.empty() ? std::string::npos : lines[0].find(c.said), std::string::npos)
                << (lines.empty() ? "" : lines[0]);
        }
    }
}

// A note folder of this user's that this user cannot write (uid 65534 in a child; root writes
// anywhere): the host runs, and says that it left no note.
TEST_F(SettingsLock, AnUnwritableNoteFolderIsSaidAndTheHostRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    for (auto name : {"settings", "run"}) {
        fs::create_directory(dir / name);
        ASSERT_EQ(::chown((dir / name).c_str(), otherUser, otherUser), 0);
    }
    ASSERT_EQ(::chmod((dir / "run").c_str(), 0500), 0);
    EXPECT_EQ(inChild([&] {
        if (::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) return 2;
        bool taken = false;
        auto lines = test::logLinesOf("files", [&] {
            taken = settingslock::take(dir / "settings", settingslock::trayProgram, dir / "run").ok();
        });
        if (!taken) return 3;
        return lines.size() == 1 && lines[0].find("cannot write " + (dir / "run").string() + "/settings-") == 0 &&
                       lines[0].find(": Permission denied; a host refused these settings cannot name this one") != std::string::npos
                   ? 0
                   : 4;
    }), 0);
    EXPECT_TRUE(entries(dir / "run").empty());
}

// Without flock anywhere the host still runs, and says nothing false about another holder.
TEST_F(SettingsLock, WithoutFlockTheHostRuns) {
    auto settings = dir / "settings";
    EXPECT_EQ(inChild([&] {
        if (!withoutFlock()) return 2;
        if (::flock(STDIN_FILENO, LOCK_SH) == 0 || errno != ENOLCK) return 3;
        return settingslock::take(settings, settingslock::trayProgram, dir / "run").ok() ? 0 : 1;
    }), 0);
    // Nor does a note left that way stop the next host.
    EXPECT_TRUE(settingslock::take(settings, settingslock::headlessProgram, dir / "run").ok());
}

}  // namespace
}  // namespace lumetra
