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
Mutex connectLock;
}  // namespace

xcb_connection_t* connectX(const char* name, int* screen) {
    LockGuard guard(connectLock);
    return xcb_connect(name, screen);
}

std::shared_ptr<SharedXDisplay> SharedXDisplay::connect(const std::string& name) {
    int screen = 0;
    std::string full = resolvedName(name);
    xcb_connection_t* c = connectX(full.empty() ? nullptr : full.c_str(), &screen);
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

SharedXDisplay::~SharedXDisplay() {
    bool reading;
    {
        LockGuard guard(lock_);
        reading = readerStarted_;
        stopping_ = true;
    }
    if (reading) {
        sendMarker(0);  // any marker wakes the reader, which then sees stopping_
        reader_.join();
        xcb_destroy_window(c_, wakeWindow_);
    }
    xcb_disconnect(c_);
}

SharedXDisplay::Subscription SharedXDisplay::subscribe(EventHandler handler) {
    LockGuard guard(lock_);
    if (!readerStarted_) startReader();
    auto id = nextID_++;
    handlers_.emplace_back(id, std::move(handler));
    return Subscription(weak_from_this(), id);
}

SharedXDisplay::Subscription SharedXDisplay::subscribeToLoss(std::function<void()> lost) {
    {
        LockGuard guard(lock_);
        if (!readerStarted_) startReader();
        if (readerStarted_ && !readerEnded_) {
            auto id = nextID_++;
            lossHandlers_.emplace_back(id, std::move(lost));
            return Subscription(weak_from_this(), id);
        }
    }
    // Ended already, or no screen to read on; a connection in error never recovers.
    if (xcb_connection_has_error(c_)) lost();
    return {};
}

void SharedXDisplay::startReader() {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_ && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    static constexpr char kMarker[] = "LUMETRA_DISPLAY_MARKER";
    auto* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof kMarker - 1, kMarker), nullptr);
    markerType_ = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    wakeWindow_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, wakeWindow_, it.data->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(c_);
    readerStarted_ = true;
    reader_ = std::thread([this] { read(); });
}

void SharedXDisplay::sendMarker(std::uint32_t number) {
    // With no event mask the server sends it to the window's creator: this connection.
    xcb_client_message_event_t marker{};
    marker.response_type = XCB_CLIENT_MESSAGE;
    marker.format = 32;
    marker.window = wakeWindow_;
    marker.type = markerType_;
    marker.data.data32[0] = number;
    xcb_send_event(c_, 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&marker));
    xcb_flush(c_);
}

void SharedXDisplay::read() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (message->window == wakeWindow_ && message->type == markerType_) {
                LockGuard guard(lock_);
                if (stopping_) break;
                // Markers of several threads may cross; each waits for its own number or a later one.
                if (static_cast<std::int32_t>(message->data.data32[0] - markersSeen_) > 0)
                    markersSeen_ = message->data.data32[0];
                markerSeen_.notify_all();
                continue;
            }
        }
        dispatch(event);
    }
    // Taken first, as unsubscribe() does: a loss handler never runs after its subscription went.
    LockGuard running(dispatchLock_);
    std::vector<std::function<void()>> lost;
    {
        LockGuard guard(lock_);
        readerEnded_ = true;
        markerSeen_.notify_all();
        if (!stopping_) {
            for (auto& h : lossHandlers_) lost.push_back(std::move(h.second));
            lossHandlers_.clear();
        }
    }
    for (auto& h : lost) h();
}

void SharedXDisplay::dispatch(const void* event) {
    LockGuard running(dispatchLock_);
    std::vector<EventHandler> handlers;
    {
        LockGuard guard(lock_);
        for (auto& h : handlers_) handlers.push_back(h.second);
    }
    for (auto& h : handlers) h(event);
}

bool SharedXDisplay::sync() {
    std::uint32_t number = 0;
    bool reading;
    {
        LockGuard guard(lock_);
        reading = readerStarted_ && !readerEnded_;
        if (reading) number = ++markersSent_;
    }
    if (!reading) {
        // No reader: nobody subscribed, so the events only need taking off the queue.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
        return !xcb_connection_has_error(c_);
    }
    sendMarker(number);
    UniqueLock guard(lock_);
    while (!readerEnded_ && static_cast<std::int32_t>(markersSeen_ - number) < 0) markerSeen_.wait(guard);
    return !readerEnded_;
}

void SharedXDisplay::unsubscribe(std::uint64_t id) {
    // Waits for a dispatch in progress, so a handler never runs after its subscription went.
    LockGuard running(dispatchLock_);
    LockGuard guard(lock_);
    std::erase_if(handlers_, [id](const auto& h) { return h.first == id; });
    std::erase_if(lossHandlers_, [id](const auto& h) { return h.first == id; });
}

void SharedXDisplay::Subscription::reset() {
    if (auto display = display_.lock()) display->unsubscribe(id_);
    display_.reset();
}

}  // namespace lumetra
