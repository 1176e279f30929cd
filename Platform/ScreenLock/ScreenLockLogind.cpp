#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/ScreenLock/ScreenLock.hpp"

namespace lumetra {

namespace {
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

std::string errorText(const sd_bus_error& error, int r) {
    if (error.message) return error.message;
    if (error.name) return error.name;
    return std::strerror(-r);
}
}  // namespace

Status<std::string> lockScreen() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) return fail(std::string("no system bus: ") + std::strerror(-r));
    std::unique_ptr<sd_bus, BusDeleter> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), 5'000'000);

    // The caller's own session when we run inside one; else the user's display session.
    std::string path = "/org/freedesktop/login1/session/auto";
    char* session = nullptr;
    if (sd_pid_get_session(getpid(), &session) < 0) {
        if (sd_uid_get_display(getuid(), &session) >= 0 && session) {
            char* escaped = nullptr;
            if (sd_bus_path_encode("/org/freedesktop/login1/session", session, &escaped) >= 0) {
                path = escaped;
                std::free(escaped);
            }
        }
    }
    std::free(session);

    sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", path.c_str(), "org.freedesktop.login1.Session",
                           "Lock", &error, &reply, "");
    std::unique_ptr<sd_bus_message, MessageDeleter> holder(reply);
    if (r < 0) {
        auto text = errorText(error, r);
        sd_bus_error_free(&error);
        return fail("logind refused to lock: " + text);
    }
    sd_bus_error_free(&error);
    return {};
}

}  // namespace lumetra
