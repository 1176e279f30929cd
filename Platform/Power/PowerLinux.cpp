#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstring>

#include "Platform/Log/Log.hpp"
#include "Platform/Power/Power.hpp"

namespace lumetra::power {

namespace {

const Logger& log() {
    static const Logger logger("power");
    return logger;
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct XcbDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDeleter>;

class ErrorHolder {
public:
    ~ErrorHolder() { sd_bus_error_free(&error_); }
    sd_bus_error* get() { return &error_; }
    std::string text(int rc) const {
        if (sd_bus_error_is_set(&error_)) return std::string(error_.name) + ": " + (error_.message ? error_.message : "");
        return std::strerror(-rc);
    }

private:
    sd_bus_error error_{nullptr, nullptr, 0};
};

// logind keeps the lock while the descriptor it hands out stays open.
Result<int, PowerError> inhibit(const char* what, std::string_view why) {
    sd_bus* raw = nullptr;
    int rc = sd_bus_open_system(&raw);
    if (rc < 0) return fail(PowerError{std::string("no system bus: ") + std::strerror(-rc)});
    std::unique_ptr<sd_bus, BusDeleter> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), 2'000'000);  // microseconds; a hung bus must not hang us

    ErrorHolder error;
    sd_bus_message* replyRaw = nullptr;
    std::string reason(why);
    rc = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "Inhibit", error.get(), &replyRaw, "ssss", what,
                            "Lumetra Host", reason.c_str(), "block");
    if (rc < 0) return fail(PowerError{"logind refused the inhibitor lock: " + error.text(rc)});
    std::unique_ptr<sd_bus_message, MessageDeleter> reply(replyRaw);
    int fd = -1;
    rc = sd_bus_message_read(reply.get(), "h", &fd);
    if (rc < 0) return fail(PowerError{std::string("logind's answer is unreadable: ") + std::strerror(-rc)});
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns `fd`
    if (own < 0) return fail(PowerError{std::string("cannot keep the inhibitor lock: ") + std::strerror(errno)});
    return own;
}

// A connection on which the X screen saver (and with it DPMS) is suspended; the server ends the
// suspension itself when this client goes away.
Result<XcbConnection, PowerError> suspendScreenSaver() {
    int screen = 0;
    XcbConnection conn(xcb_connect(nullptr, &screen));
    if (!conn || xcb_connection_has_error(conn.get())) return fail(PowerError{"no X display"});
    const auto* ext = xcb_get_extension_data(conn.get(), &xcb_screensaver_id);
    if (!ext || !ext->present) return fail(PowerError{"the X server has no MIT-SCREEN-SAVER extension"});
    auto cookie = xcb_screensaver_suspend_checked(conn.get(), 1);
    if (auto* err = xcb_request_check(conn.get(), cookie)) {
        std::free(err);
        return fail(PowerError{"the X server refused to suspend its screen saver"});
    }
    return conn;
}

class LinuxAssertion final : public Assertion {
public:
    LinuxAssertion(int inhibitFd, XcbConnection x) : inhibitFd_(inhibitFd), x_(std::move(x)) {}
    ~LinuxAssertion() override {
        if (inhibitFd_ >= 0) ::close(inhibitFd_);
        if (x_) {
            xcb_screensaver_suspend(x_.get(), 0);
            xcb_flush(x_.get());
        }
    }

private:
    int inhibitFd_;
    XcbConnection x_;
};

}  // namespace

Result<std::unique_ptr<Assertion>, PowerError> createAssertion(AssertionKind kind, std::string_view name) {
    const bool display = kind == AssertionKind::preventUserIdleDisplaySleep;
    auto lock = inhibit(display ? "idle" : "sleep:idle", name);
    if (!display) {
        if (!lock) {
            log().error("power assertion \"" + std::string(name) + "\" not taken: " + lock.error().text);
            return fail(lock.error());
        }
        return std::unique_ptr<Assertion>(std::make_unique<LinuxAssertion>(*lock, nullptr));
    }
    auto x = suspendScreenSaver();
    if (!lock && !x) {
        auto text = lock.error().text + "; " + x.error().text;
        log().error("power assertion \"" + std::string(name) + "\" not taken: " + text);
        return fail(PowerError{text});
    }
    if (!lock) log().notice("power assertion \"" + std::string(name) + "\" holds the X screen saver only: " + lock.error().text);
    return std::unique_ptr<Assertion>(
        std::make_unique<LinuxAssertion>(lock ? *lock : -1, x ? std::move(x.value()) : XcbConnection()));
}

void declareUserActivity(std::string_view) {
    int screen = 0;
    XcbConnection conn(xcb_connect(nullptr, &screen));
    if (!conn || xcb_connection_has_error(conn.get())) return;
    // Resetting the screen saver also turns a display that DPMS switched off back on.
    auto cookie = xcb_force_screen_saver_checked(conn.get(), XCB_SCREEN_SAVER_RESET);
    std::free(xcb_request_check(conn.get(), cookie));
}

}  // namespace lumetra::power
