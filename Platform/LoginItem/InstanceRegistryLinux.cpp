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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Files/PrivateFolder.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

extern char** environ;

namespace lumetra {

namespace {

int pidfdOpen(int pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return int(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// True when some process holds the lock on the file (the copy it names lives).
bool lockHeld(const files::PrivateFolder& folder, const std::string& name) {
    int fd = folder.openFile(name, O_RDONLY, false);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The lock files live in a folder of this user's alone; where there is none, the registry is
// empty and this copy decides alone (the runtime folder says why, once).
class LinuxInstanceRegistry final : public InstanceRegistry {
public:
    explicit LinuxInstanceRegistry(std::filesystem::path folder) : folder_(files::PrivateFolder::openOrSay(folder)) {}
    ~LinuxInstanceRegistry() override {
        releaseDecision();
        LockGuard guard(lock_);
        for (auto& [pid, fd] : pidfds_) ::close(fd);
        // The own lock file stays locked until the process ends: the registry is made once per
        // process and a copy that drops it early would look dead to the others.
    }

    lumetra::Status<std::string> enter() override {
        if (!folder_) return {};
        auto name = ownName();
        int fd = folder_->openFile(name, O_RDWR, true);
        const int error = errno;
        auto path = (folder_->path() / name).string();
        if (fd < 0) return fail("cannot create " + path + ": " + std::strerror(error));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int refused = errno;
            ::close(fd);
            return fail("cannot lock " + path + ": " + std::strerror(refused));
        }
        own_ = fd;
        return {};
    }

    void leave() override {
        if (own_ < 0) return;
        (void)folder_->remove(ownName());
        ::close(own_);
        own_ = -1;
    }

    std::vector<Instance> others() override {
        std::vector<Instance> out;
        if (!folder_) return out;
        for (const auto& name : folder_->names()) {
            if (!name.ends_with(".lock")) continue;
            char* end = nullptr;
            long pid = std::strtol(name.c_str(), &end, 10);
            if (pid <= 0 || std::string_view(end) != ".lock" || pid == ::getpid()) continue;
            // Also what is no file of this user's: another user's lock names no copy of ours.
            if (!lockHeld(*folder_, name)) {
                (void)folder_->remove(name);
                continue;
            }
            LockGuard guard(lock_);
            if (!pidfds_.contains(int(pid))) {
                int fd = pidfdOpen(int(pid));
                // The lock still held after the pidfd exists proves the pidfd names the holder.
                if (fd < 0) continue;
                if (!lockHeld(*folder_, name)) {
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
        // Without a folder to lock in, the copies cannot find each other either: decide alone.
        if (!folder_) return true;
        // Not named "*.lock": others() reads those as copies.
        int fd = folder_->openFile(decisionName, O_RDWR, true);
        if (fd < 0) return true;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // Who decides, for a copy that waits too long for it.
        std::string text = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
        decision_ = fd;
        return true;
    }

    void releaseDecision() override {
        if (decision_ < 0) return;
        ::close(decision_);
        decision_ = -1;
    }

    std::optional<int> decider() override {
        if (!folder_) return std::nullopt;
        auto data = folder_->read(decisionName, 31);
        if (!data) return std::nullopt;
        char* end = nullptr;
        long pid = std::strtol(data->c_str(), &end, 10);
        if (pid <= 0 || pid > INT32_MAX || *end != '\n') return std::nullopt;
        return int(pid);
    }

private:
    static constexpr const char* decisionName = "decision";
    static std::string ownName() { return std::to_string(::getpid()) + ".lock"; }

    int pidfd(const Instance& instance) {
        LockGuard guard(lock_);
        auto it = pidfds_.find(instance.pid);
        return it == pidfds_.end() ? -1 : it->second;
    }

    const std::optional<files::PrivateFolder> folder_;
    int own_ = -1;
    int decision_ = -1;
    Mutex lock_;
    std::map<int, int> pidfds_ LUMETRA_GUARDED_BY(lock_);
};

}  // namespace

std::filesystem::path InstanceRegistry::defaultFolder() { return files::runtimeFolder(); }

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
