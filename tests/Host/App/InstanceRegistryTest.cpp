// The registry of running copies against real processes: flock(1) holding a pid-named lock
// file stands in for another copy; a stale file (its holder gone) is dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Platform/LoginItem/LoginItem.hpp"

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

}  // namespace
}  // namespace lumetra
