// XTest backend of EventPoster.
//
// Keys: a macOS virtual key code names a key position, so it maps to the XKB key name of the same
// position (<AC01> for the A key) and through the server's keymap to its X keycode; the local
// layout then decides the character, as on the Mac. Command maps to Control, which is what Linux
// applications use for their shortcuts (Command-V pastes as Control-V); Option maps to Alt. The
// modifiers a key event asks for are pressed just before the key and released just after it,
// unless a modifier key held by the phone already provides them.
//
// Text: a character the keymap has at its first or shifted level is typed with that key; any
// other character is typed on a spare keycode (one without symbols) temporarily bound to the
// character's keysym. A binding stays while it may still be in use (clients translate the key
// press with the mapping they fetch after the change) and is undone a little later, when the
// keycode is needed again, or when the poster goes away. When every spare keycode is bound and
// still in use, typeText() stops before the character and says when one will be free.
//
// Posts are XTest requests left in xcb's buffer; flush() sends them and waits for one reply, so a
// burst of input costs one round trip. The server runs one client's requests in order, so a
// binding made before its key press is in effect when the press is processed.
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "LumetraCore/MacKey.hpp"
#include "Platform/Events/Events.hpp"
#include "Platform/Events/x11/XcbXkb.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Bindings older than this are undone at the next call; a keycode typed more recently than
// kRebindGap is not rebound before that much time has passed.
constexpr auto kBindingLifetime = std::chrono::seconds(2);
constexpr auto kRebindGap = std::chrono::milliseconds(300);
// A press that comes later than this after the previous one is not seen as part of a multiple
// click by X toolkits (GTK and Qt use 400 ms).
constexpr auto kMultiClickWindow = std::chrono::milliseconds(400);
// Pixels of scrolling per wheel click: X has only discrete wheel buttons.
constexpr int32_t kPixelsPerWheelClick = 50;
// No gesture scrolls further than this in one event; more would be thousands of clicks for the
// server to work through.
constexpr int64_t kMaxScrollPixels = 100 * kPixelsPerWheelClick;

struct ContextDeleter {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
template <class T>
struct ReplyPtr {
    T* reply = nullptr;
    explicit ReplyPtr(T* r) : reply(r) {}
    ~ReplyPtr() { std::free(reply); }
    ReplyPtr(const ReplyPtr&) = delete;
    ReplyPtr& operator=(const ReplyPtr&) = delete;
    T* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// macOS virtual key code to the XKB name of the key at that position.
const char* xkbKeyName(uint16_t macKeyCode) {
    using namespace MacKey;
    switch (macKeyCode) {
        case a: return "AC01";
        case s: return "AC02";
        case d: return "AC03";
        case f: return "AC04";
        case g: return "AC05";
        case h: return "AC06";
        case j: return "AC07";
        case k: return "AC08";
        case l: return "AC09";
        case semicolon: return "AC10";
        case quote: return "AC11";
        case q: return "AD01";
        case w: return "AD02";
        case e: return "AD03";
        case r: return "AD04";
        case t: return "AD05";
        case y: return "AD06";
        case u: return "AD07";
        case i: return "AD08";
        case o: return "AD09";
        case p: return "AD10";
        case leftBracket: return "AD11";
        case rightBracket: return "AD12";
        case z: return "AB01";
        case x: return "AB02";
        case c: return "AB03";
        case v: return "AB04";
        case b: return "AB05";
        case n: return "AB06";
        case m: return "AB07";
        case comma: return "AB08";
        case period: return "AB09";
        case slash: return "AB10";
        case one: return "AE01";
        case two: return "AE02";
        case three: return "AE03";
        case four: return "AE04";
        case five: return "AE05";
        case six: return "AE06";
        case seven: return "AE07";
        case eight: return "AE08";
        case nine: return "AE09";
        case zero: return "AE10";
        case minus: return "AE11";
        case equal: return "AE12";
        case grave: return "TLDE";
        case backslash: return "BKSL";
        case isoSection: return "LSGT";
        case returnKey: return "RTRN";
        case tab: return "TAB";
        case space: return "SPCE";
        case deleteKey: return "BKSP";
        case escape: return "ESC";
        case help: return "INS";
        case home: return "HOME";
        case pageUp: return "PGUP";
        case forwardDelete: return "DELE";
        case end: return "END";
        case pageDown: return "PGDN";
        case leftArrow: return "LEFT";
        case rightArrow: return "RGHT";
        case downArrow: return "DOWN";
        case upArrow: return "UP";
        case command: return "LCTL";
        case rightCommand: return "RCTL";
        case control: return "LCTL";
        case rightControl: return "RCTL";
        case shift: return "LFSH";
        case rightShift: return "RTSH";
        case option: return "LALT";
        case rightOption: return "RALT";
        case capsLock: return "CAPS";
        case keypadDecimal: return "KPDL";
        case keypadMultiply: return "KPMU";
        case keypadPlus: return "KPAD";
        case keypadClear: return "NMLK";
        case keypadDivide: return "KPDV";
        case keypadEnter: return "KPEN";
        case keypadMinus: return "KPSU";
        case keypadEquals: return "KPEQ";
        case keypad0: return "KP0";
        case keypad1: return "KP1";
        case keypad2: return "KP2";
        case keypad3: return "KP3";
        case keypad4: return "KP4";
        case keypad5: return "KP5";
        case keypad6: return "KP6";
        case keypad7: return "KP7";
        case keypad8: return "KP8";
        case keypad9: return "KP9";
        case volumeUp: return "VOL+";
        case volumeDown: return "VOL-";
        case mute: return "MUTE";
        case f1: return "FK01";
        case f2: return "FK02";
        case f3: return "FK03";
        case f4: return "FK04";
        case f5: return "FK05";
        case f6: return "FK06";
        case f7: return "FK07";
        case f8: return "FK08";
        case f9: return "FK09";
        case f10: return "FK10";
        case f11: return "FK11";
        case f12: return "FK12";
        case f13: return "FK13";
        case f14: return "FK14";
        case f15: return "FK15";
        case f16: return "FK16";
        case f17: return "FK17";
        case f18: return "FK18";
        case f19: return "FK19";
        case f20: return "FK20";
        default: return nullptr;  // function (Fn) has no X key
    }
}

int16_t toInt16(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(std::clamp(std::lround(std::clamp(v, -40000.0, 40000.0)), -32768L, 32767L));
}

class X11EventPoster final : public EventPoster {
public:
    X11EventPoster(std::shared_ptr<SharedXDisplay> display, xcb_window_t root)
        : display_(std::move(display)), root_(root) {
        // Keyboard map changes arrive among the shared connection's events.
        keymapEvents_ = display_->subscribe([this](const void* e) {
            auto* event = static_cast<const xcb_generic_event_t*>(e);
            if (xkbEvent_ && (event->response_type & 0x7f) == xkbEvent_) keymapChanged_ = true;
        });
    }

    ~X11EventPoster() override {
        for (auto& [keycode, holders] : heldModifiers_) fake(XCB_KEY_RELEASE, keycode);
        for (auto keycode : heldKeys_) fake(XCB_KEY_RELEASE, keycode);
        for (auto button : heldButtons_) fake(XCB_BUTTON_RELEASE, button);
        settle();
        // Let clients translate the last typed keys before their bindings go.
        if (!bindings_.empty()) {
            waitUntilUnused();
            for (auto& [keycode, binding] : bindings_) setKeysym(keycode, 0);
            sync();
        }
    }

    Status<EventsError> setUp() {
        if (!xkb_x11_setup_xkb_extension(c(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                         nullptr)) {
            return fail(EventsError{"the X server has no XKB extension"});
        }
        context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        if (!context_) return fail(EventsError{"cannot create an XKB context"});
        // A new layout (setxkbmap, a layout switch) changes what each keycode means: hear of it.
        if (auto* xkb = xcb_get_extension_data(c(), &xcb_xkb_id)) xkbEvent_ = xkb->first_event;
        uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
        xcb_xkb_select_events(c(), XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
        if (auto status = loadKeymap(); !status) return status;
        return {};
    }

    std::optional<EventPoint> pointerLocation() override {
        ReplyPtr reply(xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root_), nullptr));
        if (!reply) return std::nullopt;
        return EventPoint{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
    }

    bool movePointer(EventPoint to) override {
        fake(XCB_MOTION_NOTIFY, 0, toInt16(to.x), toInt16(to.y));
        return connected();
    }

    bool button(EventButton button, bool down, EventPoint at, int clickState) override {
        uint8_t detail = button == EventButton::left ? 1 : button == EventButton::right ? 3 : 2;
        fake(XCB_MOTION_NOTIFY, 0, toInt16(at.x), toInt16(at.y));
        if (down) {
            // X toolkits count multiple clicks by their timing; when the phone's presses arrive
            // too far apart, the missing presses go out at once so the count still holds.
            auto now = std::chrono::steady_clock::now();
            auto last = lastPress_.find(detail);
            bool inWindow = last != lastPress_.end() && now - last->second <= kMultiClickWindow;
            if (clickState >= 2 && !inWindow) {
                for (int i = 1; i < std::min(clickState, 3); ++i) {
                    fake(XCB_BUTTON_PRESS, detail);
                    fake(XCB_BUTTON_RELEASE, detail);
                }
            }
            lastPress_[detail] = now;
            fake(XCB_BUTTON_PRESS, detail);
            heldButtons_.insert(detail);
        } else {
            fake(XCB_BUTTON_RELEASE, detail);
            heldButtons_.erase(detail);
        }
        return connected();
    }

    bool scroll(int32_t wheelY, int32_t wheelX, EventScrollPhase phase, EventMomentumPhase momentum) override {
        if (phase == EventScrollPhase::began) scrollX_ = scrollY_ = 0;
        scrollY_ = std::clamp<int64_t>(scrollY_ + wheelY, -kMaxScrollPixels, kMaxScrollPixels);
        scrollX_ = std::clamp<int64_t>(scrollX_ + wheelX, -kMaxScrollPixels, kMaxScrollPixels);
        wheel(scrollY_, 4, 5);
        wheel(scrollX_, 6, 7);
        if (phase == EventScrollPhase::ended || phase == EventScrollPhase::cancelled ||
            momentum == EventMomentumPhase::ended) {
            scrollX_ = scrollY_ = 0;
        }
        return connected();
    }

    bool key(uint16_t macKeyCode, bool down, uint64_t flags) override {
        expireBindings();
        refreshKeymap();
        auto keycode = keycodeOf(macKeyCode);
        if (!keycode) return false;
        if (!down) {
            if (heldKeys_.erase(*keycode)) fake(XCB_KEY_RELEASE, *keycode);
            return connected();
        }
        // The Mac keypad always types digits; an X keypad does so only with Num Lock on (and
        // Shift off), so Num Lock is switched on around the press when it is off.
        std::optional<xcb_keycode_t> numLockKey;
        if (isKeypadDigit(macKeyCode)) {
            flags &= ~EventFlags::shift;
            if (!numLockOn()) numLockKey = keycodeOf(MacKey::keypadClear);
        }
        if (numLockKey) {
            fake(XCB_KEY_PRESS, *numLockKey);
            fake(XCB_KEY_RELEASE, *numLockKey);
        }
        std::vector<xcb_keycode_t> extra;
        auto need = [&](uint64_t mask, uint64_t mask2, uint16_t macModifier) {
            if (!(flags & (mask | mask2))) return;
            auto mod = keycodeOf(macModifier);
            if (!mod || heldModifiers_.count(*mod)) return;
            if (std::find(extra.begin(), extra.end(), *mod) == extra.end()) extra.push_back(*mod);
        };
        need(EventFlags::shift, 0, MacKey::shift);
        need(EventFlags::control, EventFlags::command, MacKey::control);
        need(EventFlags::option, 0, MacKey::option);
        for (auto mod : extra) fake(XCB_KEY_PRESS, mod);
        if (heldKeys_.count(*keycode)) fake(XCB_KEY_RELEASE, *keycode);  // a repeat: release first
        fake(XCB_KEY_PRESS, *keycode);
        if (isLockKey(macKeyCode)) lockState_.reset();
        heldKeys_.insert(*keycode);
        for (auto it = extra.rbegin(); it != extra.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
        if (numLockKey) {
            fake(XCB_KEY_PRESS, *numLockKey);
            fake(XCB_KEY_RELEASE, *numLockKey);
        }
        return connected();
    }

    bool flagsChanged(uint16_t macKeyCode, bool down, uint64_t) override {
        refreshKeymap();
        auto keycode = keycodeOf(macKeyCode);
        if (!keycode) return false;
        // Several Mac keys share one X key (Command and Control are both Control here): the X key
        // stays down while any of them is held.
        auto& holders = heldModifiers_[*keycode];
        bool wasDown = !holders.empty();
        if (down) {
            holders.insert(macKeyCode);
        } else {
            holders.erase(macKeyCode);
        }
        bool isDown = !holders.empty();
        if (!isDown) heldModifiers_.erase(*keycode);
        if (isDown && !wasDown) fake(XCB_KEY_PRESS, *keycode);
        if (!isDown && wasDown) fake(XCB_KEY_RELEASE, *keycode);
        if (isLockKey(macKeyCode)) lockState_.reset();
        return connected();
    }

    TypedText typeText(std::u16string_view text) override {
        expireBindings();
        refreshKeymap();
        // Caps Lock flips the level of letter keys; a Shift key the phone holds is let go of
        // for characters typed without Shift and pressed again after them.
        bool capsLock = lockState().value_or(0) & XCB_MOD_MASK_LOCK;
        std::vector<xcb_keycode_t> heldShifts;
        for (uint16_t mac : {MacKey::shift, MacKey::rightShift}) {
            if (auto key = keycodeOf(mac); key && heldModifiers_.count(*key)) heldShifts.push_back(*key);
        }
        auto shiftKey = keycodeOf(MacKey::shift);
        for (size_t at = 0; at < text.size();) {
            size_t begin = at;
            auto cp = nextCodePoint(text, at);
            xkb_keysym_t sym = cp ? xkb_utf32_to_keysym(*cp) : 0;
            if (sym == 0) continue;
            if (auto found = keysymKeys_.find(sym); found != keysymKeys_.end()) {
                auto [keycode, wantsShift] = found->second;
                if (capsLock && xkb_keysym_to_upper(sym) != xkb_keysym_to_lower(sym)) wantsShift = !wantsShift;
                bool pressShift = wantsShift && heldShifts.empty() && shiftKey;
                bool liftShifts = !wantsShift && !heldShifts.empty();
                if (pressShift) fake(XCB_KEY_PRESS, *shiftKey);
                if (liftShifts) for (auto key : heldShifts) fake(XCB_KEY_RELEASE, key);
                fake(XCB_KEY_PRESS, keycode);
                fake(XCB_KEY_RELEASE, keycode);
                if (pressShift) fake(XCB_KEY_RELEASE, *shiftKey);
                if (liftShifts) for (auto key : heldShifts) fake(XCB_KEY_PRESS, key);
                continue;
            }
            auto bound = bind(sym);
            if (bound.waitUntil) return {.units = begin, .retryAt = bound.waitUntil, .posted = connected()};
            if (!bound.keycode) continue;
            fake(XCB_KEY_PRESS, *bound.keycode);
            fake(XCB_KEY_RELEASE, *bound.keycode);
            bindings_[*bound.keycode].lastUsed = std::chrono::steady_clock::now();
            typedSinceSync_.insert(*bound.keycode);
        }
        return {.units = text.size(), .posted = connected()};
    }

    bool flush() override {
        if (unsynced_) settle();
        lockState_.reset();  // other clients may change the locks between batches
        return connected();
    }

private:
    struct Binding {
        xkb_keysym_t keysym = 0;
        SteadyTime lastUsed{};
    };

    xcb_connection_t* c() const { return display_->connection(); }

    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
        xcb_test_fake_input(c(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE,
                            x, y, 0);
        unsynced_ = true;
    }
    bool connected() const { return !xcb_connection_has_error(c()); }
    void sync() { std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }
    // Waits until the server has run every request made so far. A binding's time of use counts
    // from here, when its key press has reached the clients, not from when it was buffered.
    // The marker round trip also hands every event sent before it (keyboard map changes) to
    // the subscribers.
    void settle() {
        display_->sync();
        unsynced_ = false;
        auto now = std::chrono::steady_clock::now();
        for (auto keycode : typedSinceSync_) {
            if (auto it = bindings_.find(keycode); it != bindings_.end()) it->second.lastUsed = now;
        }
        typedSinceSync_.clear();
    }

    // The server's modifier mask, for the state of its locks; read at most once per flush. Our
    // own posts change the locks only through the lock keys, which forget it.
    std::optional<uint16_t> lockState() {
        if (!lockState_) {
            ReplyPtr state(xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root_), nullptr));
            if (state) lockState_ = state->mask;
        }
        return lockState_;
    }
    static bool isLockKey(uint16_t macKeyCode) {
        return macKeyCode == MacKey::capsLock || macKeyCode == MacKey::keypadClear;
    }

    static bool isKeypadDigit(uint16_t macKeyCode) {
        using namespace MacKey;
        for (uint16_t k : {keypad0, keypad1, keypad2, keypad3, keypad4, keypad5, keypad6, keypad7, keypad8, keypad9,
                           keypadDecimal}) {
            if (k == macKeyCode) return true;
        }
        return false;
    }

    bool numLockOn() {
        xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_.get(), XKB_MOD_NAME_NUM);
        if (index == XKB_MOD_INVALID || index > 7) return false;
        return lockState().value_or(0) & (1u << index);
    }

    // Our own bindings change the map too; reloading after them is cheap and harmless. Map
    // changes reach keymapChanged_ from the connection's reader as they arrive.
    void refreshKeymap() {
        if (!keymapChanged_) return;
        keymapChanged_ = false;
        auto previous = std::move(keymap_);
        if (!loadKeymap()) keymap_ = std::move(previous);
    }

    void wheel(int64_t& amount, uint8_t positiveButton, uint8_t negativeButton) {
        while (amount >= kPixelsPerWheelClick || amount <= -kPixelsPerWheelClick) {
            uint8_t button = amount > 0 ? positiveButton : negativeButton;
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
            amount += amount > 0 ? -kPixelsPerWheelClick : kPixelsPerWheelClick;
        }
    }

    // The code point at `at`, which moves past it; none for a lone surrogate.
    static std::optional<char32_t> nextCodePoint(std::u16string_view text, size_t& at) {
        char16_t unit = text[at++];
        if (unit >= 0xD800 && unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF) {
            return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[at++]) - 0xDC00);
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) return std::nullopt;
        return unit;
    }

    std::optional<xcb_keycode_t> keycodeOf(uint16_t macKeyCode) const {
        const char* name = xkbKeyName(macKeyCode);
        if (!name) return std::nullopt;
        xkb_keycode_t keycode = xkb_keymap_key_by_name(keymap_.get(), name);
        if (keycode == XKB_KEYCODE_INVALID || keycode > 255) return std::nullopt;
        return static_cast<xcb_keycode_t>(keycode);
    }

    Status<EventsError> loadKeymap() {
        int32_t device = xkb_x11_get_core_keyboard_device_id(c());
        if (device < 0) return fail(EventsError{"cannot find the X core keyboard"});
        keymap_.reset(xkb_x11_keymap_new_from_device(context_.get(), c(), device, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap_) return fail(EventsError{"cannot read the X keyboard map"});

        xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap_.get(), XKB_MOD_NAME_SHIFT);
        xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
        keysymKeys_.clear();
        spare_.clear();
        xkb_keycode_t minKey = std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(keymap_.get()));
        xkb_keycode_t maxKey = std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap_.get()));
        for (xkb_keycode_t key = minKey; key <= maxKey; ++key) {
            if (bindings_.count(static_cast<xcb_keycode_t>(key))) {
                spare_.push_back(static_cast<xcb_keycode_t>(key));
                continue;
            }
            bool any = false;
            xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_.get(), key);
            for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
                xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), key, layout);
                for (xkb_level_index_t level = 0; level < levels; ++level) {
                    const xkb_keysym_t* syms = nullptr;
                    int count = xkb_keymap_key_get_syms_by_level(keymap_.get(), key, layout, level, &syms);
                    if (count > 0) any = true;
                    if (layout != 0 || count != 1 || level > 1) continue;
                    // Only levels reached with no modifier or with Shift alone are used for text.
                    xkb_mod_mask_t masks[8];
                    size_t n = xkb_keymap_key_get_mods_for_level(keymap_.get(), key, layout, level, masks, 8);
                    bool plain = std::find(masks, masks + n, 0u) != masks + n;
                    bool shifted = shiftMask && std::find(masks, masks + n, shiftMask) != masks + n;
                    if (!plain && !shifted) continue;
                    keysymKeys_.emplace(syms[0], std::pair{static_cast<xcb_keycode_t>(key), !plain});
                }
            }
            if (!any) spare_.push_back(static_cast<xcb_keycode_t>(key));
        }
        return {};
    }

    void setKeysym(xcb_keycode_t keycode, xkb_keysym_t sym) {
        xcb_keysym_t syms[2] = {sym, sym};
        xcb_change_keyboard_mapping(c(), 1, keycode, 2, syms);
        unsynced_ = true;
    }

    struct Bound {
        std::optional<xcb_keycode_t> keycode;  // none: no key can take the character
        std::optional<SteadyTime> waitUntil;   // every spare key is still in use until then
    };

    Bound bind(xkb_keysym_t sym) {
        for (auto& [keycode, binding] : bindings_) {
            if (binding.keysym == sym) return {keycode, {}};
        }
        std::optional<xcb_keycode_t> chosen;
        for (auto keycode : spare_) {
            if (!bindings_.count(keycode)) {
                chosen = keycode;
                break;
            }
        }
        if (!chosen && !bindings_.empty()) {
            settle();
            auto oldest = std::min_element(bindings_.begin(), bindings_.end(), [](auto& l, auto& r) {
                return l.second.lastUsed < r.second.lastUsed;
            });
            if (auto until = oldest->second.lastUsed + kRebindGap; until > std::chrono::steady_clock::now()) {
                return {{}, until};
            }
            chosen = oldest->first;
        }
        if (!chosen) return {};
        setKeysym(*chosen, sym);
        bindings_[*chosen] = Binding{sym, std::chrono::steady_clock::now()};
        return {chosen, {}};
    }

    // Waits until kRebindGap has passed since the newest binding's use.
    void waitUntilUnused() {
        SteadyTime lastUsed = SteadyTime::min();
        for (auto& [keycode, binding] : bindings_) lastUsed = std::max(lastUsed, binding.lastUsed);
        auto until = lastUsed + kRebindGap;
        if (until > std::chrono::steady_clock::now()) std::this_thread::sleep_until(until);
    }

    void expireBindings() {
        auto now = std::chrono::steady_clock::now();
        for (auto it = bindings_.begin(); it != bindings_.end();) {
            if (now - it->second.lastUsed > kBindingLifetime) {
                setKeysym(it->first, 0);
                it = bindings_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::shared_ptr<SharedXDisplay> display_;
    xcb_window_t root_;
    std::atomic<uint8_t> xkbEvent_{0};
    std::atomic<bool> keymapChanged_{false};  // set by the event fan-out
    SharedXDisplay::Subscription keymapEvents_;
    std::unique_ptr<xkb_context, ContextDeleter> context_;
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap_;
    std::unordered_map<xkb_keysym_t, std::pair<xcb_keycode_t, bool>> keysymKeys_;  // keysym -> key, needs Shift
    std::vector<xcb_keycode_t> spare_;
    std::map<xcb_keycode_t, Binding> bindings_;
    std::set<xcb_keycode_t> typedSinceSync_;  // bound keys typed since the last settle()
    bool unsynced_ = false;                   // requests made since the last settle()
    std::optional<uint16_t> lockState_;
    std::map<xcb_keycode_t, std::set<uint16_t>> heldModifiers_;  // X key -> Mac keys holding it
    std::set<xcb_keycode_t> heldKeys_;
    std::set<uint8_t> heldButtons_;
    std::map<uint8_t, SteadyTime> lastPress_;
    int64_t scrollX_ = 0;
    int64_t scrollY_ = 0;
};

}  // namespace

Result<std::unique_ptr<EventPoster>, EventsError> createEventPoster(SharedXDisplay& display) {
    auto shared = display.shared_from_this();
    int screenNumber = shared->screenNumber();
    xcb_connection_t* conn = shared->connection();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn, &xcb_test_id);
    if (!xtest || !xtest->present) return fail(EventsError{"the X server has no XTEST extension"});
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail(EventsError{"the X display has no such screen"});
    auto poster = std::make_unique<X11EventPoster>(std::move(shared), it.data->root);
    if (auto status = poster->setUp(); !status) return fail(status.error());
    return std::unique_ptr<EventPoster>(std::move(poster));
}

}  // namespace lumetra
