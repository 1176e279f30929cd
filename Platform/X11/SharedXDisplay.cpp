#include "Platform/X11/SharedXDisplay.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace lumetra {

namespace {
Mutex registryLock;
// Live shared connections by display name; an entry whose connection went is replaced.
std::map<std::string, std::weak_ptr<SharedXDisplay>>& registry() LUMETRA_REQUIRES(registryLock) {
    static auto* map = new std::map<std::string, std::weak_ptr<SharedXDisplay>>();
    return *map;
}

std::string resolvedName(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}
}  // namespace

std::shared_ptr<SharedXDisplay> SharedXDisplay::connect(const std::string& name) {
    int screen = 0;
    std::string full = resolvedName(name);
    xcb_connection_t* c = xcb_connect(full.empty() ? nullptr : full.c_str(), &screen);
    if (!c) return nullptr;
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    return std::shared_ptr<SharedXDisplay>(new SharedXDisplay(c, std::move(full), screen));
}

std::shared_ptr<SharedXDisplay> SharedXDisplay::open(const std::string& name) {
    std::string full = resolvedName(name);
    LockGuard guard(registryLock);
    auto& entry = registry()[full];
    if (auto live = entry.lock()) return live;
    auto made = connect(full);
    entry = made;
    return made;
}

std::shared_ptr<SharedXDisplay> SharedXDisplay::openPrivate(const std::string& name) { return connect(name); }

SharedXDisplay::~SharedXDisplay() { xcb_disconnect(c_); }

SharedXDisplay::Subscription SharedXDisplay::subscribe(EventHandler handler) {
    LockGuard guard(lock_);
    auto id = nextID_++;
    handlers_.emplace_back(id, std::move(handler));
    return Subscription(weak_from_this(), id);
}

void SharedXDisplay::unsubscribe(std::uint64_t id) {
    // Waits for a dispatch in progress, so a handler never runs after its subscription went.
    LockGuard reading(dispatchLock_);
    LockGuard guard(lock_);
    std::erase_if(handlers_, [id](const auto& h) { return h.first == id; });
}

void SharedXDisplay::Subscription::reset() {
    if (auto display = display_.lock()) display->unsubscribe(id_);
    display_.reset();
}

void SharedXDisplay::dispatchPending() {
    LockGuard reading(dispatchLock_);
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        std::vector<EventHandler> handlers;
        {
            LockGuard guard(lock_);
            for (auto& h : handlers_) handlers.push_back(h.second);
        }
        for (auto& h : handlers) h(event);
        std::free(event);
    }
}

}  // namespace lumetra
