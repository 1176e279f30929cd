#pragma once
// Applies the phone's pointer, button, scroll, key and text input to this computer as if from a
// local mouse and keyboard, and remembers what it pressed so that nothing stays pressed when the
// session ends. One per session.
//
// Every method runs on one queue (the session's input queue, see QueuedInput), except
// setConfinedDisplay() and pointerState(), which the caller runs with pointerLock() held, from
// any queue (the session's cursor queue reads the pointer with them; a move holds the lock while
// it is applied, so the position and the count read together always belong together).
//
// Positions are desktop (X root window) pixels; the phone's move deltas are points, made pixels
// by the scale of the display they start on.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "LumetraCore/ProtocolValues.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Events/Events.hpp"

namespace lumetra {

class InputInjector final : public SessionInput {
public:
    struct DisplayBounds {
        uint32_t id = 0;
        double x = 0, y = 0, width = 0, height = 0;  // pixels
        double scale = 1;  // pixels per point (2 on our virtual display)
        bool isEmpty() const { return !(width > 0) || !(height > 0); }
    };
    // The active displays, in the system's order. Called while a move is applied.
    using DisplaySource = std::function<std::vector<DisplayBounds>()>;

    // How long the injector trusts its own last posted position over the system's report.
    static constexpr Clock::Duration ownPositionLifetime = std::chrono::milliseconds(250);

    // `poster` is owned; `clock` must outlive the injector. Without a display source, moves are
    // not clamped (the display server keeps the pointer on its screen).
    explicit InputInjector(std::unique_ptr<EventPoster> poster, DisplaySource displays = {},
                           Clock& clock = Clock::system());
    // On the application's X connection `display` (null: there is none); fails when it cannot
    // take synthetic input.
    static Result<std::unique_ptr<InputInjector>, EventsError> create(SharedXDisplay* display, DisplaySource displays,
                                                                       Clock& clock = Clock::system());
    // Releases whatever is still held.
    ~InputInjector() override;
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // A relative move in points of the display the pointer is on (the confining display when
    // there is one); counted even when it cannot be applied.
    void moveBy(double dx, double dy) override;
    // As many moves, one after the other, but only where they end is posted.
    void moveAlong(const std::vector<MoveDelta>& moves) override;
    void button(MouseButton button, bool isDown, uint8_t clickCount) override;
    void scroll(double dx, double dy, ScrollPhase phase, MomentumPhase momentum) override;
    void key(uint16_t keyCode, bool isDown, KeyModifiers modifiers) override;
    // Types text; line feeds (and carriage return with line feed) press Return. Stops where the
    // poster has to wait for a key (see Typed); the caller types the rest later.
    Typed type(std::string text) override;
    // Releases every held button and key, and flushes. Idempotent.
    void releaseAll() override;
    void flush() override;

    // Any thread: keeps the pointer on this display from now on.
    void setConfinedDisplay(uint32_t displayID) override;
    // Any thread: the position by the position rule and the number of moves applied.
    Pointer pointerState() override;

private:
    EventPoint pointerPosition() LUMETRA_REQUIRES(pointerLock_);
    // Where a move from `base` by (dx, dy) points ends.
    EventPoint moveTarget(EventPoint base, double dx, double dy) LUMETRA_REQUIRES(pointerLock_);
    uint64_t heldModifierFlags() const;

    std::unique_ptr<EventPoster> poster_;
    DisplaySource displays_;
    Clock& clock_;

    // Session queue only.
    std::set<MouseButton> buttonsDown_;
    std::set<uint16_t> heldModifierKeys_;
    std::set<uint16_t> heldKeys_;  // other keys pressed and not released
    double scrollResidualX_ = 0;
    double scrollResidualY_ = 0;

    Mutex pointerLock_;
    std::optional<EventPoint> lastPosted_ LUMETRA_GUARDED_BY(pointerLock_);
    Clock::TimePoint lastPostedAt_ LUMETRA_GUARDED_BY(pointerLock_){};
    uint32_t appliedMoves_ LUMETRA_GUARDED_BY(pointerLock_) = 0;
    std::optional<uint32_t> confinedDisplay_ LUMETRA_GUARDED_BY(pointerLock_);
};

}  // namespace lumetra
