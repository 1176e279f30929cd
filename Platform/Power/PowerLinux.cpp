#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstring>

#include "Platform/Log/Log.hpp"
#include "Platform/Power/Power.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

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
    if (rc < 0) return fail(PowerError{std::string("no system bus: ") + std::strerror(-rc), true});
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

// Suspends the X screen saver (and with it DPMS) for this client. The server counts a client's
// suspensions, so assertions sharing one connection each hold their own; it ends them itself
// when the client goes away.
Status<PowerError> suspendScreenSaver(SharedXDisplay* display) {
    if (!display) return fail(PowerError{"no X display"});
    xcb_connection_t* c = display->connection();
    const auto* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
    if (!ext || !ext->present) return fail(PowerError{"the X server has no MIT-SCREEN-SAVER extension"});
    auto cookie = xcb_screensaver_suspend_checked(c, 1);
    if (auto* err = xcb_request_check(c, cookie)) {
        std::free(err);
        return fail(PowerError{"the X server refused to suspend its screen saver"});
    }
    return {};
}

class LinuxAssertion final : public Assertion {
public:
    LinuxAssertion(int inhibitFd, std::shared_ptr<SharedXDisplay> suspended)
        : inhibitFd_(inhibitFd), suspended_(std::move(suspended)) {}
    ~LinuxAssertion() override {
        if (inhibitFd_ >= 0) ::close(inhibitFd_);
        if (suspended_) {
            xcb_screensaver_suspend(suspended_->connection(), 0);
            xcb_flush(suspended_->connection());
        }
    }

private:
    int inhibitFd_;
    std::shared_ptr<SharedXDisplay> suspended_;  // null when this assertion holds no suspension
};

}  // namespace

Result<std::unique_ptr<Assertion>, PowerError> createAssertion(AssertionKind kind, std::string_view name,
                                                               SharedXDisplay* display) {
    const bool forDisplay = kind == AssertionKind::preventUserIdleDisplaySleep;
    auto lock = inhibit(forDisplay ? "idle" : "sleep:idle", name);
    if (!forDisplay) {
        if (!lock) {
            // Without a system bus there is nothing to keep awake through: worth a word, not an error.
            auto line = "logind inhibitor lock \"" + std::string(name) + "\" not taken: " + lock.error().text;
            if (lock.error().noSystemBus) {
                log().notice(line);
            } else {
                log().error(line);
            }
            return fail(lock.error());
        }
        return std::unique_ptr<Assertion>(std::make_unique<LinuxAssertion>(*lock, nullptr));
    }
    auto x = suspendScreenSaver(display);
    if (!lock && !x) {
        auto text = lock.error().text + "; " + x.error().text;
        log().error("display not kept awake for \"" + std::string(name) + "\": " + text);
        return fail(PowerError{text});
    }
    if (!lock) {
        log().notice("display kept awake for \"" + std::string(name) + "\" by the X screen saver only, without the logind inhibitor lock: " +
                     lock.error().text);
    }
    return std::unique_ptr<Assertion>(std::make_unique<LinuxAssertion>(lock ? *lock : -1, x ? display->shared_from_this() : nullptr));
}

void declareUserActivity(std::string_view, SharedXDisplay* display) {
    if (!display) return;
    xcb_connection_t* c = display->connection();
    // Resetting the screen saver also turns a display that DPMS switched off back on.
    auto cookie = xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_RESET);
    std::free(xcb_request_check(c, cookie));
}

}  // namespace lumetra::power
