#pragma once
// An EventPoster that records what it is asked to post, for tests of the code above it.
// Its pointer stays where the test puts it, like a system whose reported location lags.
// Safe to call from several threads.
#include <mutex>
#include <vector>

#include "Platform/Events/Events.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

struct PostedEvent {
    enum class Kind { move, button, scroll, key, flagsChanged, text };
    Kind kind = Kind::move;
    EventPoint point{};
    EventButton button = EventButton::left;
    bool down = false;
    int clickState = 0;
    int32_t wheelY = 0;
    int32_t wheelX = 0;
    EventScrollPhase phase = EventScrollPhase::none;
    EventMomentumPhase momentum = EventMomentumPhase::none;
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    std::u16string text;
};

class RecordingEventPoster final : public EventPoster {
public:
    std::optional<EventPoint> pointerLocation() override;
    bool movePointer(EventPoint to) override;
    bool button(EventButton button, bool down, EventPoint at, int clickState) override;
    bool scroll(int32_t wheelY, int32_t wheelX, EventScrollPhase phase, EventMomentumPhase momentum) override;
    bool key(uint16_t macKeyCode, bool down, uint64_t flags) override;
    bool flagsChanged(uint16_t macKeyCode, bool down, uint64_t flags) override;
    TypedText typeText(std::u16string_view text) override;
    bool flush() override;

    void setPointerLocation(std::optional<EventPoint> location);
    // While set, every post fails and records nothing.
    void setFailing(bool failing);
    std::vector<PostedEvent> events() const;
    // Returns the events recorded so far and forgets them.
    std::vector<PostedEvent> take();
    // How many events had been recorded (since the last take()) at each flush.
    std::vector<size_t> flushes() const;

private:
    bool record(PostedEvent event);

    mutable Mutex lock_;
    std::optional<EventPoint> location_ LUMETRA_GUARDED_BY(lock_) = EventPoint{};
    bool failing_ LUMETRA_GUARDED_BY(lock_) = false;
    std::vector<PostedEvent> events_ LUMETRA_GUARDED_BY(lock_);
    std::vector<size_t> flushes_ LUMETRA_GUARDED_BY(lock_);
};

}  // namespace lumetra
