#pragma once
// One X connection per display name for the whole process, shared by reference: the display
// list, the virtual display, the privacy screen, the cursor and input all talk over it, and it
// closes when its last holder lets go. Events read from it go to every subscriber (the fan-out),
// so no part steals another's events. xcb requests may be made from any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/ThreadAnnotations.hpp"

struct xcb_connection_t;

namespace lumetra {

// xcb_connect behind one lock for the whole process: libxcb finds the X cookie through libXau,
// which keeps the cookie file's path in a static buffer that two first callers would each
// allocate and write at once. Every X connection of the process is made through here.
xcb_connection_t* connectX(const char* name = nullptr, int* screen = nullptr);

class SharedXDisplay : public std::enable_shared_from_this<SharedXDisplay> {
public:
    // The live connection to `name` ("" is $DISPLAY) when someone holds one, else a new one;
    // nothing when the display cannot be opened.
    static std::shared_ptr<SharedXDisplay> open(const std::string& name = {});
    // A connection of the caller's own, never shared (a part that reads its own event stream).
    static std::shared_ptr<SharedXDisplay> openPrivate(const std::string& name = {});
    ~SharedXDisplay();
    SharedXDisplay(const SharedXDisplay&) = delete;
    SharedXDisplay& operator=(const SharedXDisplay&) = delete;

    // The display string as opened ($DISPLAY when opened with "").
    const std::string& name() const { return name_; }
    int screenNumber() const { return screen_; }
    xcb_connection_t* connection() const { return c_; }

    // `event` points at an xcb_generic_event_t; it is freed after the handlers ran.
    using EventHandler = std::function<void(const void* event)>;
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class SharedXDisplay;
        Subscription(std::weak_ptr<SharedXDisplay> display, std::uint64_t id) : display_(std::move(display)), id_(id) {}
        std::weak_ptr<SharedXDisplay> display_;
        std::uint64_t id_ = 0;
    };
    // The first subscription starts the connection's reader thread, which from then on takes
    // every event as it arrives and hands it to each handler in order. Handlers run there: they
    // must not subscribe, unsubscribe, sync, nor drop the last holder of the display.
    [[nodiscard]] Subscription subscribe(EventHandler handler);
    // `lost` runs once when the server drops the connection (it ended, or it killed us), on the
    // reader thread under the same rules as the event handlers; at once, on the caller's thread,
    // when it is already gone. Starts the reader, so the loss is seen while nobody else reads.
    [[nodiscard]] Subscription subscribeToLoss(std::function<void()> lost);
    // A round trip: on return the server has handled every request made before the call, and
    // the subscribers have seen every event it sent before handling it. False when the
    // connection broke.
    bool sync();

private:
    SharedXDisplay(xcb_connection_t* c, std::string name, int screen) : c_(c), name_(std::move(name)), screen_(screen) {}
    static std::shared_ptr<SharedXDisplay> connect(const std::string& name);
    void unsubscribe(std::uint64_t id);
    void startReader() LUMETRA_REQUIRES(lock_);
    void sendMarker(std::uint32_t number);
    void read();
    void dispatch(const void* event);

    xcb_connection_t* const c_;
    const std::string name_;
    const int screen_;
    Mutex lock_;
    std::uint64_t nextID_ LUMETRA_GUARDED_BY(lock_) = 1;
    std::vector<std::pair<std::uint64_t, EventHandler>> handlers_ LUMETRA_GUARDED_BY(lock_);
    std::vector<std::pair<std::uint64_t, std::function<void()>>> lossHandlers_ LUMETRA_GUARDED_BY(lock_);
    Mutex dispatchLock_;  // held while handlers run, so an unsubscribe waits for them
    // The reader and its markers: events we send to our own window, which come back after
    // everything the server sent before them.
    std::thread reader_;
    std::uint32_t wakeWindow_ = 0;  // set before the reader starts
    std::uint32_t markerType_ = 0;
    std::uint32_t markersSent_ LUMETRA_GUARDED_BY(lock_) = 0;
    std::uint32_t markersSeen_ LUMETRA_GUARDED_BY(lock_) = 0;
    bool readerStarted_ LUMETRA_GUARDED_BY(lock_) = false;
    bool readerEnded_ LUMETRA_GUARDED_BY(lock_) = false;
    bool stopping_ LUMETRA_GUARDED_BY(lock_) = false;
    std::condition_variable_any markerSeen_;
};

}  // namespace lumetra
