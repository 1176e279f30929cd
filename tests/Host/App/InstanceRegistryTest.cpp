// The registry of running copies against real processes: flock(1) holding a pid-named lock
// file stands in for another copy; a stale file (its holder gone) is dropped. What another user
// put in its folder (a folder of theirs, links, their files) is not taken for a copy of ours,
// and no file outside the folder is touched through it (as root, with uid 65534 as the other).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "Platform/LoginItem/LoginItem.hpp"
#include "support/LockHolder.hpp"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lumetra-app-registry-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        for (pid_t pid : children) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);
        }
        fs::remove_all(dir);
    }

    // A process that locks "<its pid>.lock" and holds it; with `ignoreTerm` it shrugs off SIGTERM.
    pid_t startCopy(bool ignoreTerm) {
        std::string folder = dir.string();
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
            // A group of its own, so the test can end flock's sleeping child too; no test output.
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            char lock[4096];
            std::snprintf(lock, sizeof lock, "%s/%d.lock", folder.c_str(), int(::getpid()));
            ::execl("/usr/bin/flock", "flock", "-x", lock, "/bin/sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children.push_back(pid);
        auto until = std::chrono::steady_clock::now() + 5s;
        auto probe = InstanceRegistry::create(dir);
        while (std::chrono::steady_clock::now() < until) {
            for (auto& i : probe->others()) {
                if (i.pid == pid) return pid;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the copy did not show up";
        return pid;
    }

    // Another process holding `file`, until the test ends; its pid.
    pid_t holdLock(const fs::path& file) { return holders.emplace_back(std::make_unique<test::LockHolder>(file))->pid(); }

    static bool reaped(pid_t pid) {
        auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    fs::path dir;
    std::vector<pid_t> children;
    std::vector<std::unique_ptr<test::LockHolder>> holders;
};

TEST_F(Registry, SeesLiveCopiesAndDropsStaleEntries) {
    auto registry = InstanceRegistry::create(dir);
    ASSERT_TRUE(registry->enter().ok());
    EXPECT_TRUE(registry->others().empty());  // itself is not among the others
    std::ofstream(dir / "999999.lock") << "";  // a crashed copy's file: nobody holds it
    auto pid = startCopy(false);
    auto others = registry->others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].pid, pid);
    EXPECT_FALSE(fs::exists(dir / "999999.lock"));
    EXPECT_FALSE(registry->isTerminated(others[0]));

    ASSERT_TRUE(fs::exists(dir / (std::to_string(::getpid()) + ".lock")));
    registry->leave();
    EXPECT_FALSE(fs::exists(dir / (std::to_string(::getpid()) + ".lock")));
}

TEST_F(Registry, PoliteThenForcedThroughPidfds) {
    auto registry = InstanceRegistry::create(dir);
    auto polite = startCopy(false);
    auto stubborn = startCopy(true);
    auto others = registry->others();
    ASSERT_EQ(others.size(), 2u);
    for (auto& i : others) registry->terminate(i, false);
    EXPECT_TRUE(reaped(polite));
    // The pidfd tells the end even before anyone reaps; the stubborn copy lives on.
    std::this_thread::sleep_for(200ms);
    InstanceRegistry::Instance stubbornCopy{stubborn};
    EXPECT_FALSE(registry->isTerminated(stubbornCopy));
    registry->terminate(stubbornCopy, true);
    EXPECT_TRUE(reaped(stubborn));
    EXPECT_TRUE(registry->isTerminated(stubbornCopy));
}

// The decision lock is one process's at a time (flock(1) in another process stands in for the
// other copy), is not taken for a copy, and goes with the release.
TEST_F(Registry, TheDecisionIsOneProcesssAtATime) {
    auto registry = InstanceRegistry::create(dir);
    const std::string lock = "'" + (dir / "decision").string() + "'";
    auto otherTakes = [&] { return std::system(("flock -n -x " + lock + " true").c_str()) == 0; };
    ASSERT_TRUE(registry->tryTakeDecision());
    EXPECT_TRUE(registry->tryTakeDecision());  // held already
    EXPECT_FALSE(otherTakes());
    EXPECT_TRUE(registry->others().empty());
    registry->releaseDecision();
    EXPECT_TRUE(otherTakes());

    // Held by another process: not this one's until that one ends.
    const std::string holder = "exec flock -x " + lock + " sleep 30";  // made before the fork
    pid_t other = ::fork();
    if (other == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", holder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    children.push_back(other);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (otherTakes() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(registry->tryTakeDecision());
    ::kill(-other, SIGKILL);
    EXPECT_TRUE(reaped(other));
    until = std::chrono::steady_clock::now() + 5s;
    bool taken = false;
    while (!(taken = registry->tryTakeDecision()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(taken);
}

// The copy that takes over from the unit's copy: started by hand (neither of the unit's variables), in a
// session of its own, with no signal blocked although this process blocks SIGTERM.
TEST_F(Registry, NewInstanceStartsByHandInItsOwnSession) {
    auto script = dir / "copy";
    auto report = dir / "report";
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ echo \"unit=${LUMETRA_HOST_UNIT-unset} ${XPC_SERVICE_NAME-unset}\"; grep SigBlk /proc/self/status;"
                             " echo \"sid=$(ps -o sid= -p $$ | tr -d ' ')\"; echo \"pid=$$\"; } > '"
                          << report.string() << ".tmp' && mv '" << report.string() << ".tmp' '" << report.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("LUMETRA_HOST_UNIT", std::string(launchAgentUnitName).c_str(), 1);
    ::setenv("XPC_SERVICE_NAME", std::string(launchAgentLabel).c_str(), 1);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> savedRuntime = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // no user manager here: started directly
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old);
    auto started = openNewInstance(script.string());
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::unsetenv("LUMETRA_HOST_UNIT");
    ::unsetenv("XPC_SERVICE_NAME");
    if (savedRuntime) {
        ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ASSERT_TRUE(started.ok()) << started.error();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::ifstream in(report);
    std::string unit, sigblk, sid, pid;
    std::getline(in, unit);
    std::getline(in, sigblk);
    std::getline(in, sid);
    std::getline(in, pid);
    EXPECT_EQ(unit, "unit=unset unset");
    EXPECT_EQ(sigblk, "SigBlk:\t0000000000000000");
    EXPECT_EQ(sid, "sid=" + pid.substr(4));  // its own session leader
    EXPECT_FALSE(openNewInstance((dir / "absent").string()).ok());
}

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

constexpr uid_t otherUser = 65534;

// A folder that another user made first, with a running copy's lock and a decision lock in it
// that are held: nothing in it counts, nothing is made in it, and this copy decides at once and
// alone. Said once, however many registries meet the folder.
TEST_F(Registry, AFolderOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    auto foreign = dir / "foreign";
    fs::create_directory(foreign);
    auto copy = holdLock(foreign / "held");
    fs::rename(foreign / "held", foreign / (std::to_string(copy) + ".lock"));
    holdLock(foreign / "decision");
    for (auto& e : fs::directory_iterator(foreign)) ASSERT_EQ(::lchown(e.path().c_str(), otherUser, otherUser), 0);
    ASSERT_EQ(::chown(foreign.c_str(), otherUser, otherUser), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    const auto before = entries(foreign);

    auto lines = test::logLinesOf("files", [&] {
        for (int round = 0; round < 2; ++round) {
            auto registry = InstanceRegistry::create(foreign);
            EXPECT_TRUE(registry->enter().ok());
            EXPECT_TRUE(registry->others().empty());
            EXPECT_TRUE(registry->tryTakeDecision());
            registry->leave();
        }
    });
    EXPECT_EQ(entries(foreign), before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(foreign.string() + " belongs to uid 65534, not to this user (uid 0)"), std::string::npos) << lines[0];
}

// In a folder of this user's: a held lock of another user's, a link to a held lock outside and a
// FIFO are no copies (and go), and the decision lock is not another user's file nor a link
// (symbolic or hard) out of the folder. The files outside stay as they were.
TEST_F(Registry, WhatIsNotThisUsersFileInItsFolderIsNoCopyAndNoLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    auto folder = dir / "run";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    auto outside = dir / "outside";
    fs::create_directory(outside);

    auto foreignCopy = holdLock(folder / "held");
    auto foreignLock = std::to_string(foreignCopy) + ".lock";
    fs::rename(folder / "held", folder / foreignLock);
    ASSERT_EQ(::lchown((folder / foreignLock).c_str(), otherUser, otherUser), 0);
    auto linkedCopy = holdLock(outside / "held");
    auto linkedLock = std::to_string(linkedCopy) + ".lock";
    fs::create_symlink(outside / "held", folder / linkedLock);
    ASSERT_EQ(::mkfifo((folder / "1.lock").c_str(), 0600), 0);
    std::ofstream(outside / "precious") << "precious";
    fs::create_symlink(outside / "precious", folder / "decision");

    auto registry = InstanceRegistry::create(folder);
    EXPECT_TRUE(registry->others().empty());
    for (auto name : {foreignLock, linkedLock, std::string("1.lock")}) EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << name;
    ASSERT_TRUE(registry->tryTakeDecision());
    EXPECT_EQ(contents(outside / "precious"), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "decision")));
    EXPECT_TRUE(fs::exists(outside / "held"));
    registry->releaseDecision();

    // A hard link to a file of this user's outside: not written through.
    fs::remove(folder / "decision");
    fs::create_hard_link(outside / "precious", folder / "decision");
    ASSERT_TRUE(registry->tryTakeDecision());
    EXPECT_EQ(contents(outside / "precious"), "precious");
    EXPECT_EQ(fs::hard_link_count(outside / "precious"), 1u);
    registry->releaseDecision();

    // Another user's decision lock, held: replaced by this user's, which this copy takes.
    fs::remove(folder / "decision");
    holdLock(folder / "decision");
    ASSERT_EQ(::lchown((folder / "decision").c_str(), otherUser, otherUser), 0);
    EXPECT_TRUE(registry->tryTakeDecision());
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "decision").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(registry->decider(), ::getpid());
}

}  // namespace
}  // namespace lumetra
