#pragma once
// The computer's displays as the rest of the host sees them: the online physical displays
// (never our virtual display, known by its vendor number), the descriptors offered to the phone,
// the display to capture for "the main display", and a cheap signature of the arrangement.
// One instance per application, over the shared X connection; any thread. With no X display
// it reports nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/ProtocolValues.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Displays/Displays.hpp"

namespace lumetra {

class DisplayList {
public:
    // Opens the display backend on first use, and again after a failed open.
    using OpenDisplays = std::function<std::unique_ptr<Displays>()>;
    explicit DisplayList(OpenDisplays open);

    // Online displays in the server's order, without our virtual display.
    std::vector<uint32_t> onlineDisplays();
    // Descriptors of onlineDisplays(); refreshes the screen-name cache from the displays' EDIDs.
    std::vector<DisplayDescriptor> displayDescriptors();
    // One descriptor: the cached screen name, else "内建显示器" for a built-in panel, else
    // "显示器 N" with N = index + 1.
    DisplayDescriptor displayDescriptor(int index, uint32_t displayID);
    // The primary display when it is awake, else the first awake display; with every display
    // asleep the first online one, else the primary's id.
    uint32_t captureDisplayID();
    // Per online display: id << 32 | widthPt << 16 | heightPt (0 x 0 without a mode).
    std::vector<uint64_t> displaySignature();

    // The current pixel width of any display, the virtual one included; nothing when it is offline.
    std::optional<uint32_t> displayPixelWidth(uint32_t displayID);
    // Blocks the calling thread until display `displayID` has pixel width `width` or `timeout`
    // seconds pass. For threads that may block (tests, tools); queues use whenPixelWidth.
    void waitForPixelWidth(uint32_t displayID, uint32_t width, double timeout);
    // The same without blocking: looks every 50 ms on `queue` and runs `done` there once the width
    // is reached or the time is up.
    static void whenPixelWidth(std::shared_ptr<DisplayList> list, uint32_t displayID, uint32_t width, double timeout,
                               std::shared_ptr<SerialQueue> queue, std::function<void()> done);

private:
    Displays* source() LUMETRA_REQUIRES(lock_);
    std::vector<DisplayInfo> physical();
    std::optional<DisplayInfo> infoOf(uint32_t id);
    uint32_t mainID();

    OpenDisplays open_;
    Mutex lock_;
    std::unique_ptr<Displays> displays_ LUMETRA_GUARDED_BY(lock_);
    // Screen names by display id: added or overwritten, never removed, so a display that comes
    // back keeps its name.
    Mutex namesLock_;
    std::map<uint32_t, std::string> names_ LUMETRA_GUARDED_BY(namesLock_);
};

}  // namespace lumetra
