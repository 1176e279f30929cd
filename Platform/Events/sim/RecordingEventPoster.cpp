#include "Platform/Events/sim/RecordingEventPoster.hpp"

namespace lumetra {

std::optional<EventPoint> RecordingEventPoster::pointerLocation() {
    LockGuard guard(lock_);
    return location_;
}

bool RecordingEventPoster::record(PostedEvent event) {
    LockGuard guard(lock_);
    if (failing_) return false;
    events_.push_back(std::move(event));
    return true;
}

bool RecordingEventPoster::movePointer(EventPoint to) {
    return record({.kind = PostedEvent::Kind::move, .point = to});
}

bool RecordingEventPoster::button(EventButton button, bool down, EventPoint at, int clickState) {
    return record({.kind = PostedEvent::Kind::button, .point = at, .button = button, .down = down,
                   .clickState = clickState});
}

bool RecordingEventPoster::scroll(int32_t wheelY, int32_t wheelX, EventScrollPhase phase,
                                  EventMomentumPhase momentum) {
    return record({.kind = PostedEvent::Kind::scroll, .wheelY = wheelY, .wheelX = wheelX, .phase = phase,
                   .momentum = momentum});
}

bool RecordingEventPoster::key(uint16_t macKeyCode, bool down, uint64_t flags) {
    return record({.kind = PostedEvent::Kind::key, .down = down, .keyCode = macKeyCode, .flags = flags});
}

bool RecordingEventPoster::flagsChanged(uint16_t macKeyCode, bool down, uint64_t flags) {
    return record({.kind = PostedEvent::Kind::flagsChanged, .down = down, .keyCode = macKeyCode, .flags = flags});
}

TypedText RecordingEventPoster::typeText(std::u16string_view text) {
    bool posted = record({.kind = PostedEvent::Kind::text, .text = std::u16string(text)});
    return {.units = text.size(), .posted = posted};
}

bool RecordingEventPoster::flush() {
    LockGuard guard(lock_);
    if (failing_) return false;
    flushes_.push_back(events_.size());
    return true;
}

std::vector<size_t> RecordingEventPoster::flushes() const {
    LockGuard guard(lock_);
    return flushes_;
}

void RecordingEventPoster::setPointerLocation(std::optional<EventPoint> location) {
    LockGuard guard(lock_);
    location_ = location;
}

void RecordingEventPoster::setFailing(bool failing) {
    LockGuard guard(lock_);
    failing_ = failing;
}

std::vector<PostedEvent> RecordingEventPoster::events() const {
    LockGuard guard(lock_);
    return events_;
}

std::vector<PostedEvent> RecordingEventPoster::take() {
    LockGuard guard(lock_);
    flushes_.clear();
    return std::exchange(events_, {});
}

}  // namespace lumetra
