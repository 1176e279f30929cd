#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"

extern char** environ;

namespace lumetra {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A descriptor closed on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

ProcessLaunchError launchError(int code) { return {code, std::strerror(code)}; }

// The host's environment with the options' variables added or replaced.
std::vector<std::string> environmentFor(const ProcessOptions& options) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : options.environment) {
            if (key == name) replaced = true;
        }
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [key, value] : options.environment) out.push_back(key + "=" + value);
    return out;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Reads what is there; false at end of file or on a hard error.
bool drain(int fd, Bytes& into, size_t cap) {
    uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            size_t room = into.size() < cap ? cap - into.size() : 0;
            into.insert(into.end(), buffer, buffer + std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void record(ProcessResult& result, int status) {
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
}

}  // namespace

ProcessOutcome runProcess(const ProcessOptions& options) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(launchError(errno));
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(launchError(errno));
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    // The child's ends must block: a tool writing to a non-blocking pipe could fail with EAGAIN.
    ::fcntl(outWrite.get(), F_SETFL, 0);
    ::fcntl(errWrite.get(), F_SETFL, 0);
    Fd inRead, inWrite;
    if (options.standardInput) {
        static std::once_flag ignorePipe;
        std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
        int inPipe[2];
        if (::pipe2(inPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(launchError(errno));
        inRead = Fd(inPipe[0]);
        inWrite = Fd(inPipe[1]);
        ::fcntl(inRead.get(), F_SETFL, 0);
    }

    SpawnAttributes attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    FileActions actions;
    if (inRead.valid()) {
        posix_spawn_file_actions_adddup2(actions.get(), inRead.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1);
    if (options.discardStandardError) {
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), 2);
    }
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    std::vector<std::string> argv{options.executable};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    auto argvPointers = pointersTo(argv);
    auto env = environmentFor(options);
    auto envPointers = pointersTo(env);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, options.executable.c_str(), actions.get(), attr.get(), argvPointers.data(),
                           envPointers.data());
    if (rc != 0) return fail(launchError(rc));
    outWrite.reset();
    errWrite.reset();
    inRead.reset();
    size_t inputWritten = 0;
    auto writeInput = [&] {
        const Bytes& input = *options.standardInput;
        while (inputWritten < input.size()) {
            ssize_t n = ::write(inWrite.get(), input.data() + inputWritten, input.size() - inputWritten);
            if (n > 0) {
                inputWritten += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) inputWritten = input.size();  // EPIPE: gone
                return;
            }
        }
    };
    bool inputPending = inWrite.valid() && !options.standardInput->empty();
    if (inputPending) {
        writeInput();
        inputPending = inputWritten < options.standardInput->size();
    }

    // A descriptor that polls readable when the child exits (the header of glibc 2.36 lacks C linkage).
    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ProcessResult result;
    bool outOpen = true, errOpen = !options.discardStandardError, reaped = false;
    auto reap = [&](int flags) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, flags);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            record(result, status);
            reaped = true;
            pidFd.reset();
        }
    };

    const auto termAt = SteadyClock::now() + options.timeout;
    SteadyClock::time_point killAt{}, giveUpAt{};
    bool termSent = false, killSent = false;
    while (outOpen || errOpen || !reaped) {
        auto now = SteadyClock::now();
        if (!termSent && now >= termAt) {
            ::kill(-pid, SIGTERM);
            termSent = true;
            result.timedOut = true;
            killAt = now + options.killGrace;
        }
        if (termSent && !killSent && now >= killAt) {
            ::kill(-pid, SIGKILL);
            killSent = true;
            giveUpAt = now + std::chrono::seconds(1);
        }
        if (killSent && now >= giveUpAt) break;  // an escaped descendant holds a pipe

        auto wake = !termSent ? termAt : !killSent ? killAt : giveUpAt;
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        if (!reaped && !pidFd.valid()) waitMs = std::min<long long>(waitMs, 20);  // no pidfd: poll for the exit

        pollfd fds[4];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, pidIndex = -1, inIndex = -1;
        if (outOpen) { outIndex = static_cast<int>(count); fds[count++] = {outRead.get(), POLLIN, 0}; }
        if (errOpen) { errIndex = static_cast<int>(count); fds[count++] = {errRead.get(), POLLIN, 0}; }
        if (!reaped && pidFd.valid()) { pidIndex = static_cast<int>(count); fds[count++] = {pidFd.get(), POLLIN, 0}; }
        if (inputPending) { inIndex = static_cast<int>(count); fds[count++] = {inWrite.get(), POLLOUT, 0}; }
        int ready = ::poll(fds, count, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (!reaped && !pidFd.valid()) reap(WNOHANG);
            continue;
        }
        if (inIndex >= 0 && fds[inIndex].revents) {
            writeInput();
            inputPending = inputWritten < options.standardInput->size();
        }
        if (outIndex >= 0 && fds[outIndex].revents) {
            auto before = result.standardOutput.size();
            outOpen = drain(outRead.get(), result.standardOutput, options.maxOutputBytes);
            if (options.outputComplete && !termSent && result.standardOutput.size() != before &&
                options.outputComplete(result.standardOutput)) {
                ::kill(-pid, SIGTERM);
                termSent = true;
                result.stoppedEarly = true;
                killAt = SteadyClock::now() + options.killGrace;
            }
        }
        if (errIndex >= 0 && fds[errIndex].revents) errOpen = drain(errRead.get(), result.standardError, options.maxOutputBytes);
        if (pidIndex >= 0 && fds[pidIndex].revents) reap(WNOHANG);
        if (!reaped && !pidFd.valid()) reap(WNOHANG);
    }
    if (!reaped) {
        // Only reached after SIGKILL went to the group, so this wait is short.
        ::kill(-pid, SIGKILL);
        reap(0);
    }
    return result;
}

void runProcessAsync(ProcessOptions options, const std::shared_ptr<SerialQueue>& queue,
                     std::function<void(ProcessOutcome)> completion) {
    blocking::runThenHop<ProcessOutcome>([options = std::move(options)] { return runProcess(options); }, queue,
                                         std::move(completion));
}

void limitAllocatorArenas(int count) { ::mallopt(M_ARENA_MAX, count); }

void mapLargeAllocations(std::size_t bytes) { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace lumetra
