#pragma once
// Posting input as if from a local mouse and keyboard, in place of Quartz Event Services.
// Keys are macOS virtual key codes and modifier flags are Quartz masks, because that is what
// the phone sends; the backend maps them onto the local keyboard.
// Coordinates are global desktop pixels (the X root window on Linux).
// An EventPoster is used from one thread at a time (its owner's queue).
// Posts go out in the order they were made, but take effect only by flush(): a flood is then
// one exchange with the display server per batch, not one per event.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Result.hpp"

namespace lumetra {

struct EventPoint {
    double x = 0;
    double y = 0;
    bool operator==(const EventPoint&) const = default;
};

enum class EventButton : uint8_t { left = 0, right = 1, middle = 2 };

// Quartz modifier flag masks.
namespace EventFlags {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t function = 0x800000;
}  // namespace EventFlags

// Quartz scroll phase values.
enum class EventScrollPhase : uint8_t { none = 0, began = 1, changed = 2, ended = 4, cancelled = 8 };
// Momentum phases: none 0, began 1, changed 2, ended 3.
enum class EventMomentumPhase : uint8_t { none = 0, began = 1, changed = 2, ended = 3 };

struct EventsError {
    std::string description;
};

// How far a typeText() got. A character that cannot be typed at all counts as typed (it is
// left out). When the rest has to wait until a key is free for it, `retryAt` says when to type
// the rest; the poster itself never waits.
struct TypedText {
    std::size_t units = 0;  // UTF-16 units of the text, from its start
    std::optional<std::chrono::steady_clock::time_point> retryAt;
    bool posted = true;  // false when the connection to the server is broken
    explicit operator bool() const { return posted; }
};

class EventPoster {
public:
    virtual ~EventPoster() = default;

    // Where the pointer is now, or none when that cannot be read.
    virtual std::optional<EventPoint> pointerLocation() = 0;
    // Moves the pointer to `to` (a drag while a button is held). False when nothing was posted
    // (nor will be: a post that is only waiting for flush() counts as posted).
    virtual bool movePointer(EventPoint to) = 0;
    // Presses or releases a button at `at`. `clickState` is 1 for a single click, 2 for the
    // second press of a double click, and so on.
    virtual bool button(EventButton button, bool down, EventPoint at, int clickState) = 0;
    // Scrolls by whole pixels: positive `wheelY` scrolls up, positive `wheelX` scrolls left.
    virtual bool scroll(int32_t wheelY, int32_t wheelX, EventScrollPhase phase, EventMomentumPhase momentum) = 0;
    // A key other than a modifier key, down or up, with exactly these modifier flags in effect.
    virtual bool key(uint16_t macKeyCode, bool down, uint64_t flags) = 0;
    // A modifier key pressed or released; `flags` are the modifiers in effect afterwards.
    virtual bool flagsChanged(uint16_t macKeyCode, bool down, uint64_t flags) = 0;
    // Types text (UTF-16, any characters), each character as one key press and release, as far
    // as it can go now.
    virtual TypedText typeText(std::u16string_view text) = 0;
    // Returns once the display server has taken everything posted so far, so that whatever
    // looks next (the cursor timer, another client) sees its effect. False when the connection
    // to the server is broken.
    virtual bool flush() = 0;
};

class SharedXDisplay;

// The backend for this system's display server, over the application's connection `display`
// (held while the poster lives). Fails when the server cannot take synthetic input.
Result<std::unique_ptr<EventPoster>, EventsError> createEventPoster(SharedXDisplay& display);

}  // namespace lumetra
