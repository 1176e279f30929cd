#pragma once
// The app's one virtual display, sized in points to the phone's view, owned by at most one host
// session at a time (by its owner token; a newer session takes it over). It can mirror the
// physical displays onto itself; releasing it removes it and puts the user's arrangement back.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Displays/Displays.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

// The vendor number the virtual display is made with and by which the display list leaves it out.
inline constexpr uint16_t virtualDisplayVendorID = 0x5A3C;

class VirtualDisplayManager : public std::enable_shared_from_this<VirtualDisplayManager> {
public:
    using Owner = std::string;  // a session's token (a UUID)
    using Acquired = std::function<void(std::optional<uint32_t>)>;
    using Mirrored = std::function<void(bool)>;
    // Opens the display backend; may give nothing (no X display), then acquiring fails.
    using OpenDisplays = std::function<std::unique_ptr<Displays>()>;

    // The pauses between tries run on `clock`.
    static std::shared_ptr<VirtualDisplayManager> create(OpenDisplays open, Clock& clock = Clock::system());

    // A manager that still holds the display (or is still trying to make it) removes it and
    // restores the arrangement; answers still due then never come.
    ~VirtualDisplayManager();

    // "dev.lumetra.host.display": every field below is read and changed on it.
    SerialQueue& queue() { return *queue_; }

    // On queue(): makes `owner` the owner, creates or resizes the display to width x height
    // points and answers its display ID on queue(), or nothing when it could not be made (after
    // 8 tries 0.3 s apart, on timers).
    //
    // Between tries the queue is free, but the requests below (acquire, mirror, release) wait
    // until the try in progress has answered and then run in the order they came.
    void acquire(const Owner& owner, int width, int height, Acquired done);

    // On queue(): mirrors every physical display onto the virtual one, trying `attempts` times
    // 0.25 s apart, and answers on queue(). False at once when `owner` no longer owns it, and
    // after the first try that finds the X connection broken.
    void mirrorPhysicalDisplays(const Owner& owner, int attempts, Mirrored done);

    // On queue(): releases at once if `owner` still owns the display.
    void release(const Owner& owner);
    // The same after `seconds`, asynchronously; a newer owner by then makes it do nothing.
    void release(const Owner& owner, double seconds);
    // On queue(): releases whichever owner holds the display.
    void releaseCurrent();

    // For tests and the display list.
    std::optional<Owner> currentOwner();
    bool isMirrored();

private:
    explicit VirtualDisplayManager(OpenDisplays open, Clock& clock);
    void tryCreate(int attempt, int width, int height, Acquired done);
    void tryMirror(const Owner& owner, int attempt, int attempts, Mirrored done);
    // Runs `next` on queue() after `pause`, unless the manager is gone by then.
    void retryAfter(Clock::Duration pause, std::function<void(VirtualDisplayManager&)> next);
    // True when a try is in progress; `work` then runs once it has answered.
    bool deferWhileBusy(std::function<void()> work);
    // Ends the try in progress, then runs what waited for it.
    template <class Done, class Value>
    void answer(Done& done, Value value);
    bool applyMode(int width, int height, Displays::VirtualDisplay& display);
    std::optional<Status<MirrorError>> mirrorIfOwner(const Owner& owner);
    void releaseIfOwner(const Owner& owner);
    Displays* displays();

    std::shared_ptr<SerialQueue> queue_;
    Logger log_{"display"};
    OpenDisplays open_;
    // All on queue_.
    bool busy_ = false;  // a try waits for its next attempt
    std::deque<std::function<void()>> waiting_;
    std::unique_ptr<Displays> displays_;
    std::unique_ptr<Displays::VirtualDisplay> display_;
    std::optional<Owner> owner_;
    std::optional<std::pair<int, int>> pointSize_;
    bool mirrored_ = false;
};

}  // namespace lumetra
