#pragma once
// A private D-Bus daemon with a stand-in for logind's Manager.Inhibit and Session.Lock on it.
// Point the code under test at it with DBUS_SYSTEM_BUS_ADDRESS = address(). Each inhibitor lock
// hands out the write end of a pipe, as logind does with its FIFO; released(i) says whether that
// lock's holder has closed it. screenLocks() counts the Lock calls on any session object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Process/Process.hpp"

namespace lumetra::test {

class FakeLogind {
public:
    struct Lock {
        std::string what, who, why, mode;
        int readEnd = -1;
    };

    // With `serveLogind` false the bus runs but nobody owns org.freedesktop.login1.
    explicit FakeLogind(bool serveLogind = true) {
        ProcessOptions o;
        o.executable = "/usr/bin/dbus-daemon";
        o.arguments = {"--session", "--fork", "--print-address=1", "--print-pid=1"};
        auto run = runProcess(o);
        if (!run || !run->exited || run->exitStatus != 0) throw std::runtime_error("dbus-daemon did not start");
        std::string out(run->standardOutput.begin(), run->standardOutput.end());
        address_ = out.substr(0, out.find('\n'));
        daemonPid_ = std::stoi(out.substr(out.find('\n') + 1));
        if (!serveLogind) return;
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     vtable, this) < 0 ||
            sd_bus_add_fallback_vtable(bus_, nullptr, "/org/freedesktop/login1/session", "org.freedesktop.login1.Session",
                                       sessionVtable, nullptr, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
            throw std::runtime_error("fake logind could not join the bus");
        }
        loop_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r == 0) sd_bus_wait(bus_, 50'000);
                if (r < 0) break;
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
        for (auto& l : locks_) ::close(l.readEnd);
        if (daemonPid_ > 0) ::kill(daemonPid_, SIGTERM);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    const std::string& address() const { return address_; }

    std::vector<Lock> locks() const {
        std::lock_guard guard(lock_);
        return locks_;
    }
    // The bus may still hold its copy of the write end for a moment after the client let go,
    // so a release is waited for up to `waitMs`.
    bool released(size_t index, int waitMs = 0) const {
        int fd = locks().at(index).readEnd;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, waitMs) == 1 && (p.revents & POLLHUP);
    }

    size_t screenLocks() const { return screenLocks_; }

private:
    static int onLock(sd_bus_message* m, void* self, sd_bus_error*) {
        ++static_cast<FakeLogind*>(self)->screenLocks_;
        return sd_bus_reply_method_return(m, "");
    }
    static constexpr sd_bus_vtable sessionVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Lock", "", "", onLock, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    static int onInhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        const char *what, *who, *why, *mode;
        int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
        {
            auto* fake = static_cast<FakeLogind*>(self);
            std::lock_guard guard(fake->lock_);
            fake->locks_.push_back({what, who, why, mode, ends[0]});
        }
        r = sd_bus_reply_method_return(m, "h", ends[1]);
        ::close(ends[1]);
        return r;
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    std::string address_;
    int daemonPid_ = -1;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> screenLocks_{0};
    std::thread loop_;
    mutable std::mutex lock_;
    std::vector<Lock> locks_;
};

}  // namespace lumetra::test
