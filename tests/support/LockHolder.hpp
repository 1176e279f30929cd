#pragma once
// Another process that holds a lock: flock(1) on a file or folder, in a process group of its
// own, killed with that group when the object goes. And the log lines of one category.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra::test {

class LockHolder {
public:
    // Returns once the lock on `path` (a file made when missing) is held, or after 5 s.
    explicit LockHolder(const std::filesystem::path& path) {
        const std::string command = "exec flock -x '" + path.string() + "' sleep 30";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string probe = "flock -n '" + path.string() + "' true 2>/dev/null";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::system(probe.c_str()) == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LockHolder() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The messages that `category` logs while `work` runs.
inline std::vector<std::string> logLinesOf(const std::string& category, const std::function<void()>& work) {
    Mutex lock;
    std::vector<std::string> lines;  // under `lock` while the sink is set
    Logger::setSinkForTesting([&](const LogRecord& r) {
        LockGuard guard(lock);
        if (r.category == category) lines.emplace_back(r.message);
    });
    work();
    Logger::setSinkForTesting({});
    return lines;
}

}  // namespace lumetra::test
