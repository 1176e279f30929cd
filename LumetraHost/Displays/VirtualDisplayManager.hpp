#pragma once
// The app's one virtual display, sized in points to the phone's view, owned by at most one host
// session at a time (by its owner token; a newer session takes it over). It can mirror the
// physical displays onto itself; releasing it removes it and puts the user's arrangement back.
#include <chrono>
#include <cstdint>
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
    using Sleep = std::function<void(Clock::Duration)>;
    // Opens the display backend; may give nothing (no X display), then acquiring fails.
    using OpenDisplays = std::function<std::unique_ptr<Displays>()>;

    // `sleep` pauses the calling thread.
    static std::shared_ptr<VirtualDisplayManager> create(OpenDisplays open, Sleep sleep = realSleep,
                                                         Clock& clock = Clock::system());

    // A manager that still holds the display removes it and restores the arrangement.
    ~VirtualDisplayManager();

    // "dev.lumetra.host.display": every field below is read and changed on it.
    SerialQueue& queue() { return *queue_; }

    // On queue(): makes `owner` the owner, creates or resizes the display to width x height
    // points and returns its display ID, or nothing when it could not be made (after 8 tries
    // 0.3 s apart, which block the queue and the caller).
    std::optional<uint32_t> acquire(const Owner& owner, int width, int height);

    // On queue(): mirrors every physical display onto the virtual one, trying `attempts` times
    // 0.25 s apart (which block the queue, as acquiring does). False at once when `owner` no
    // longer owns it, and after the first try that finds the X connection broken.
    bool mirrorPhysicalDisplays(const Owner& owner, int attempts);

    // On queue(): releases at once if `owner` still owns the display.
    void release(const Owner& owner);
    // The same after `seconds`, asynchronously; a newer owner by then makes it do nothing.
    void release(const Owner& owner, double seconds);
    // On queue(): releases whichever owner holds the display.
    void releaseCurrent();

    static void realSleep(Clock::Duration d);

    // For tests and the display list.
    std::optional<Owner> currentOwner();
    bool isMirrored();

private:
    VirtualDisplayManager(OpenDisplays open, Sleep sleep, Clock& clock);
    bool applyMode(int width, int height, Displays::VirtualDisplay& display);
    std::optional<Status<MirrorError>> mirrorIfOwner(const Owner& owner);
    void releaseIfOwner(const Owner& owner);
    Displays* displays();

    std::shared_ptr<SerialQueue> queue_;
    Logger log_{"display"};
    OpenDisplays open_;
    Sleep sleep_;
    // All on queue_.
    std::unique_ptr<Displays> displays_;
    std::unique_ptr<Displays::VirtualDisplay> display_;
    std::optional<Owner> owner_;
    std::optional<std::pair<int, int>> pointSize_;
    bool mirrored_ = false;
};

}  // namespace lumetra
