// Copies of the app found by their lock files; signalled and watched through pidfds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

extern char** environ;

namespace lumetra {

namespace {

int pidfdOpen(int pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return int(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// True when some process holds the lock on `path` (the copy it names lives).
bool lockHeld(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

class LinuxInstanceRegistry final : public InstanceRegistry {
public:
    explicit LinuxInstanceRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~LinuxInstanceRegistry() override {
        releaseDecision();
        LockGuard guard(lock_);
        for (auto& [pid, fd] : pidfds_) ::close(fd);
        // The own lock file stays locked until the process ends: the registry is made once per
        // process and a copy that drops it early would look dead to the others.
    }

    lumetra::Status<std::string> enter() override {
        std::error_code error;
        std::filesystem::create_directories(folder_, error);
        ::chmod(folder_.c_str(), 0700);
        auto path = folder_ / (std::to_string(::getpid()) + ".lock");
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(std::string("cannot create ") + path.string() + ": " + std::strerror(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return fail(std::string("cannot lock ") + path.string() + ": " + std::strerror(errno));
        }
        own_ = fd;
        return {};
    }

    void leave() override {
        if (own_ < 0) return;
        std::error_code ignored;
        std::filesystem::remove(folder_ / (std::to_string(::getpid()) + ".lock"), ignored);
        ::close(own_);
        own_ = -1;
    }

    std::vector<Instance> others() override {
        std::vector<Instance> out;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(folder_, error); !error && it != std::filesystem::directory_iterator();
             it.increment(error)) {
            auto name = it->path().filename().string();
            if (!name.ends_with(".lock")) continue;
            char* end = nullptr;
            long pid = std::strtol(name.c_str(), &end, 10);
            if (pid <= 0 || std::string_view(end) != ".lock" || pid == ::getpid()) continue;
            if (!lockHeld(it->path())) {
                std::error_code ignored;
                std::filesystem::remove(it->path(), ignored);
                continue;
            }
            LockGuard guard(lock_);
            if (!pidfds_.contains(int(pid))) {
                int fd = pidfdOpen(int(pid));
                // The lock still held after the pidfd exists proves the pidfd names the holder.
                if (fd < 0) continue;
                if (!lockHeld(it->path())) {
                    ::close(fd);
                    continue;
                }
                pidfds_[int(pid)] = fd;
            }
            out.push_back({int(pid)});
        }
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
        return out;
    }

    bool isTerminated(const Instance& instance) override {
        int fd = pidfd(instance);
        if (fd < 0) return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    void terminate(const Instance& instance, bool force) override {
        int fd = pidfd(instance);
        if (fd >= 0) (void)pidfdSendSignal(fd, force ? SIGKILL : SIGTERM);
    }

    void activate(const Instance& instance) override {
        int fd = pidfd(instance);
        if (fd >= 0) (void)pidfdSendSignal(fd, SIGUSR1);
    }

    bool tryTakeDecision() override {
        if (decision_ >= 0) return true;
        std::error_code error;
        std::filesystem::create_directories(folder_, error);
        ::chmod(folder_.c_str(), 0700);
        // Not named "*.lock": others() reads those as copies.
        int fd = ::open((folder_ / "decision").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Without a folder to lock in, the copies cannot find each other either: decide alone.
        if (fd < 0) return true;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        decision_ = fd;
        return true;
    }

    void releaseDecision() override {
        if (decision_ < 0) return;
        ::close(decision_);
        decision_ = -1;
    }

private:
    int pidfd(const Instance& instance) {
        LockGuard guard(lock_);
        auto it = pidfds_.find(instance.pid);
        return it == pidfds_.end() ? -1 : it->second;
    }

    std::filesystem::path folder_;
    int own_ = -1;
    int decision_ = -1;
    Mutex lock_;
    std::map<int, int> pidfds_ LUMETRA_GUARDED_BY(lock_);
};

}  // namespace

std::filesystem::path InstanceRegistry::defaultFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::filesystem::path(runtime) / "lumetra-host";
    }
    return std::filesystem::temp_directory_path() / ("lumetra-host-" + std::to_string(::getuid()));
}

std::unique_ptr<InstanceRegistry> InstanceRegistry::create(std::filesystem::path folder) {
    return std::make_unique<LinuxInstanceRegistry>(std::move(folder));
}

lumetra::Status<std::string> openNewInstance(const std::string& executable) {
    std::vector<std::string> argv;
    // Only where a user manager listens: systemd-run without one would start nothing.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    bool userManager = runtime && *runtime && ::access((std::string(runtime) + "/systemd/private").c_str(), F_OK) == 0;
    for (const char* runner : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
        if (userManager && ::access(runner, X_OK) == 0) {
            argv = {runner, "--user", "--scope", "--quiet", "--collect", "--"};
            break;
        }
    }
    argv.push_back(executable);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The new copy is started by hand, not by the unit, whatever this copy was.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (!setsUnitVariable(*e)) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    // A session of its own, default signals and an empty mask: this copy blocks SIGTERM for
    // its signalfd, which the new copy must not inherit.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, args[0], nullptr, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
    // Reaped off the caller's thread; the new copy outlives this one as a rule.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace lumetra
