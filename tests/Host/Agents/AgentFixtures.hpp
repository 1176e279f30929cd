#pragma once
// Fixtures of the agents' own files, made by the tests: session files and transcripts under a
// Claude root, executables, and real child processes for live and dead pids.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/TestHttps.hpp"

namespace lumetra::test {

inline void writeExecutable(const std::filesystem::path& path, const std::string& text) {
    writeText(path, text);
    ::chmod(path.c_str(), 0755);
}

// Sets a file's modification time to `unixSeconds`.
inline void setModified(const std::filesystem::path& path, double unixSeconds) {
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unixSeconds);
    times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>((unixSeconds - static_cast<double>(times[0].tv_sec)) * 1e6);
    ::utimes(path.c_str(), times);
}

inline double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A sleeping child, killed and reaped at the end; `executable` lets it run under another name.
class LiveChild {
public:
    explicit LiveChild(const std::string& executable = "/bin/sleep") {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(executable.c_str(), executable.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~LiveChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The pid of a child that has exited and been reaped.
inline pid_t deadPID() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace lumetra::test
