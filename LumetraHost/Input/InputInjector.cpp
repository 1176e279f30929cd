#include "LumetraHost/Input/InputInjector.hpp"
#include "LumetraHost/Input/TextSegments.hpp"


#include <cmath>
#include <limits>
#include <utility>

#include "LumetraCore/MacKey.hpp"
#include "LumetraCore/Utf8.hpp"

namespace lumetra {
namespace {

// Text goes out in chunks of at most this many UTF-16 units, one key press each.
constexpr size_t kTextChunkUnits = 16;

uint64_t flagsOf(KeyModifiers modifiers) {
    uint64_t flags = 0;
    if (modifiers.contains(KeyModifiers::shift)) flags |= EventFlags::shift;
    if (modifiers.contains(KeyModifiers::control)) flags |= EventFlags::control;
    if (modifiers.contains(KeyModifiers::option)) flags |= EventFlags::option;
    if (modifiers.contains(KeyModifiers::command)) flags |= EventFlags::command;
    if (modifiers.contains(KeyModifiers::capsLock)) flags |= EventFlags::capsLock;
    if (modifiers.contains(KeyModifiers::function)) flags |= EventFlags::function;
    return flags;
}

EventButton eventButton(MouseButton button) {
    switch (button) {
        case MouseButton::left: return EventButton::left;
        case MouseButton::right: return EventButton::right;
        case MouseButton::middle: return EventButton::middle;
    }
    return EventButton::left;
}

EventScrollPhase eventPhase(ScrollPhase phase) {
    switch (phase) {
        case ScrollPhase::none: return EventScrollPhase::none;
        case ScrollPhase::began: return EventScrollPhase::began;
        case ScrollPhase::changed: return EventScrollPhase::changed;
        case ScrollPhase::ended: return EventScrollPhase::ended;
        case ScrollPhase::cancelled: return EventScrollPhase::cancelled;
    }
    return EventScrollPhase::none;
}

// Comparisons written so that a coordinate that is not a number passes through unchanged.
double clampInto(double v, double low, double high) {
    if (v < low) v = low;
    if (v > high) v = high;
    return v;
}

EventPoint clampInto(EventPoint p, const InputInjector::DisplayBounds& d) {
    return {clampInto(p.x, d.x, d.x + d.width - 1), clampInto(p.y, d.y, d.y + d.height - 1)};
}

bool contains(const InputInjector::DisplayBounds& d, EventPoint p) {
    return p.x >= d.x && p.x < d.x + d.width && p.y >= d.y && p.y < d.y + d.height;
}

double distance(const InputInjector::DisplayBounds& d, EventPoint p) {
    double dx = p.x < d.x ? d.x - p.x : p.x > d.x + d.width ? p.x - (d.x + d.width) : 0;
    double dy = p.y < d.y ? d.y - p.y : p.y > d.y + d.height ? p.y - (d.y + d.height) : 0;
    return std::hypot(dx, dy);
}

int32_t wheelValue(double whole) {
    constexpr double low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(clampInto(whole, low, high));
}

}  // namespace

InputInjector::InputInjector(std::unique_ptr<EventPoster> poster, DisplaySource displays, Clock& clock)
    : poster_(std::move(poster)), displays_(std::move(displays)), clock_(clock) {}

Result<std::unique_ptr<InputInjector>, EventsError> InputInjector::create(SharedXDisplay* display,
                                                                          DisplaySource displays, Clock& clock) {
    if (!display) return fail(EventsError{"cannot open the X display"});
    auto poster = createEventPoster(*display);
    if (!poster) return fail(poster.error());
    return std::make_unique<InputInjector>(std::move(poster.value()), std::move(displays), clock);
}

InputInjector::~InputInjector() { releaseAll(); }

EventPoint InputInjector::pointerPosition() {
    if (lastPosted_ && clock_.now() - lastPostedAt_ < ownPositionLifetime) return *lastPosted_;
    return poster_->pointerLocation().value_or(EventPoint{0, 0});
}

EventPoint InputInjector::moveTarget(EventPoint base, double dx, double dy) {
    if (!displays_) return {base.x + dx, base.y + dy};
    auto all = displays_();
    auto scaled = [&](const DisplayBounds& d) {
        double scale = d.scale > 0 && std::isfinite(d.scale) ? d.scale : 1;
        return EventPoint{base.x + dx * scale, base.y + dy * scale};
    };
    if (confinedDisplay_) {
        for (auto& d : all) {
            if (d.id == *confinedDisplay_ && !d.isEmpty()) return clampInto(scaled(d), d);
        }
    }
    std::erase_if(all, [](auto& d) { return d.isEmpty(); });
    if (all.empty()) return {base.x + dx, base.y + dy};
    // The display the move starts on (by the base, else the nearest; ties keep the earlier).
    const DisplayBounds* home = nullptr;
    for (auto& d : all) {
        if (contains(d, base)) {
            home = &d;
            break;
        }
    }
    if (!home) {
        double best = std::numeric_limits<double>::infinity();
        for (auto& d : all) {
            double dist = distance(d, base);
            if (!home || dist < best) {
                home = &d;
                best = dist;
            }
        }
    }
    EventPoint target = scaled(*home);
    for (auto& d : all) {
        if (contains(d, target)) return target;
    }
    return clampInto(target, *home);
}

void InputInjector::moveBy(double dx, double dy) {
    LockGuard guard(pointerLock_);
    ++appliedMoves_;  // wraps
    // A move that is not finite has no place to go; it is counted and dropped.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    EventPoint base = pointerPosition();
    EventPoint target = moveTarget(base, dx, dy);
    if (!poster_->movePointer(target)) return;
    lastPosted_ = target;
    lastPostedAt_ = clock_.now();
}

void InputInjector::moveAlong(const std::vector<MoveDelta>& moves) {
    LockGuard guard(pointerLock_);
    std::optional<EventPoint> end;
    for (auto& m : moves) {
        ++appliedMoves_;  // wraps
        if (!std::isfinite(m.dx) || !std::isfinite(m.dy)) continue;
        end = moveTarget(end ? *end : pointerPosition(), m.dx, m.dy);
    }
    if (!end || !poster_->movePointer(*end)) return;
    lastPosted_ = *end;
    lastPostedAt_ = clock_.now();
}

void InputInjector::button(MouseButton button, bool isDown, uint8_t clickCount) {
    EventPoint at;
    {
        LockGuard guard(pointerLock_);
        at = pointerPosition();
    }
    int clickState = clickCount >= 2 ? clickCount : 1;
    // The set follows the phone even when the post fails, so a later release still goes out.
    if (isDown) {
        buttonsDown_.insert(button);
    } else {
        buttonsDown_.erase(button);
    }
    poster_->button(eventButton(button), isDown, at, clickState);
}

void InputInjector::scroll(double dx, double dy, ScrollPhase phase, MomentumPhase momentum) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    double sx = dx + scrollResidualX_, sy = dy + scrollResidualY_;
    double wx = std::trunc(sx), wy = std::trunc(sy);
    scrollResidualX_ = sx - wx;
    scrollResidualY_ = sy - wy;
    if (phase == ScrollPhase::ended || phase == ScrollPhase::cancelled || momentum == MomentumPhase::ended) {
        scrollResidualX_ = scrollResidualY_ = 0;
    }
    poster_->scroll(wheelValue(wy), wheelValue(wx), eventPhase(phase),
                    static_cast<EventMomentumPhase>(static_cast<uint8_t>(momentum)));
}

uint64_t InputInjector::heldModifierFlags() const {
    KeyModifiers held;
    for (uint16_t code : heldModifierKeys_) held |= MacKey::modifierKeys.at(code);
    return flagsOf(held);
}

void InputInjector::key(uint16_t keyCode, bool isDown, KeyModifiers modifiers) {
    bool isModifier = MacKey::modifierKeys.count(keyCode) > 0;
    if (isModifier) {
        if (isDown) {
            heldModifierKeys_.insert(keyCode);
        } else {
            heldModifierKeys_.erase(keyCode);
            modifiers = {};
        }
        poster_->flagsChanged(keyCode, isDown, heldModifierFlags() | flagsOf(modifiers));
        return;
    }
    if (isDown) {
        heldKeys_.insert(keyCode);
    } else {
        heldKeys_.erase(keyCode);
    }
    poster_->key(keyCode, isDown, heldModifierFlags() | flagsOf(modifiers));
}

SessionInput::Typed InputInjector::type(std::string text) {
    std::u16string units = utf16(text);
    std::size_t bufferBegin = 0, bufferEnd = 0;  // the characters gathered for one post
    // Posts what is gathered; says how far the text got when the poster has to stop in it.
    auto post = [&]() -> std::optional<Typed> {
        if (bufferEnd == bufferBegin) return std::nullopt;
        std::size_t from = std::exchange(bufferBegin, bufferEnd);
        auto typed = poster_->typeText(std::u16string_view(units).substr(from, bufferEnd - from));
        if (!typed.retryAt) return std::nullopt;
        return Typed{from + typed.units, typed.retryAt};
    };
    for (auto [begin, end] : graphemes(units)) {
        std::u16string_view character(units.data() + begin, end - begin);
        if (character == u"\n" || character == u"\r\n") {
            if (auto stopped = post()) return *stopped;
            key(MacKey::returnKey, true, {});
            key(MacKey::returnKey, false, {});
            bufferBegin = bufferEnd = end;
            continue;
        }
        if (bufferEnd > bufferBegin && end - bufferBegin > kTextChunkUnits) {
            if (auto stopped = post()) return *stopped;
        }
        bufferEnd = end;
    }
    if (auto stopped = post()) return *stopped;
    return {};
}

void InputInjector::releaseAll() {
    EventPoint at;
    if (!buttonsDown_.empty()) {
        LockGuard guard(pointerLock_);
        at = pointerPosition();
    }
    for (auto button : std::exchange(buttonsDown_, {})) poster_->button(eventButton(button), false, at, 1);
    for (auto code : std::exchange(heldKeys_, {})) key(code, false, {});
    for (auto code : std::set<uint16_t>(heldModifierKeys_)) key(code, false, {});
    poster_->flush();
}

void InputInjector::flush() { poster_->flush(); }

void InputInjector::setConfinedDisplay(uint32_t displayID) {
    LockGuard guard(pointerLock_);
    confinedDisplay_ = displayID;
}

SessionInput::Pointer InputInjector::pointerState() {
    LockGuard guard(pointerLock_);
    EventPoint position = pointerPosition();
    return {position.x, position.y, appliedMoves_};
}

}  // namespace lumetra
