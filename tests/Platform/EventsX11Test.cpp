// The XTest backend against a real X server, read back with xdotool and a recording window.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "LumetraCore/MacKey.hpp"
#include "Platform/Events/Events.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/TestDisplay.hpp"
#include "support/XTestWindow.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using test::XTestWindow;

namespace {

constexpr uint16_t kShiftMask = 1, kControlMask = 4, kMod1Mask = 8;
constexpr uint16_t kButtonMasks = 0x1f00;

std::string describe(const std::vector<XTestWindow::Key>& keys) {
    std::string out;
    for (auto& k : keys) {
        char name[64] = {};
        xkb_keysym_get_name(k.keysym, name, sizeof name);
        out += std::string(k.press ? "+" : "-") + name + "/" + std::to_string(k.state) + " ";
    }
    return out;
}

class EventsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::useTestDisplay("xvfb_events").empty()) GTEST_SKIP() << "no test X server";
        auto x = SharedXDisplay::open();
        ASSERT_TRUE(x);
        auto made = createEventPoster(*x);
        ASSERT_TRUE(made.ok()) << made.error().description;
        poster = std::move(made.value());
    }

    std::vector<uint8_t> keyboardMapping(xcb_connection_t* c) {
        auto* setup = xcb_get_setup(c);
        auto* reply = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
        auto* syms = reinterpret_cast<uint8_t*>(xcb_get_keyboard_mapping_keysyms(reply));
        std::vector<uint8_t> out(syms, syms + 4 * xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
        return out;
    }

    // Types all of `text`, going on where the poster stops at the time it names. Returns how
    // often it stopped.
    int typeAll(std::u16string_view text) {
        int stops = 0;
        for (;;) {
            auto typed = poster->typeText(text);
            EXPECT_TRUE(typed);
            if (!typed.retryAt) return stops;
            EXPECT_LT(typed.units, text.size());
            text.remove_prefix(typed.units);
            ++stops;
            std::this_thread::sleep_until(*typed.retryAt);
        }
    }

    std::unique_ptr<EventPoster> poster;
};

TEST_F(EventsX11, MovesThePointerWhereXdotoolSeesIt) {
    struct Case {
        EventPoint to;
        int x, y;  // where the server puts it (clamped to the 6000 x 4000 screen)
    } cases[] = {
        {{123, 456}, 123, 456},
        {{0.4, 10.6}, 0, 11},
        {{5999, 3999}, 5999, 3999},
        {{-50, 1e12}, 0, 3999},
        {{std::nan(""), 20}, 0, 20},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(poster->movePointer(c.to));
        ASSERT_TRUE(poster->flush());
        auto location = poster->pointerLocation();
        ASSERT_TRUE(location);
        EXPECT_EQ(*location, (EventPoint{double(c.x), double(c.y)})) << c.to.x << "," << c.to.y;
        EXPECT_EQ(test::xdotoolPointer(), std::pair(c.x, c.y));
    }
}

TEST_F(EventsX11, ButtonsReachTheWindowWhereTheyArePressed) {
    XTestWindow window(100, 100, 400, 300);
    ASSERT_TRUE(window.ok());
    struct Case {
        EventButton button;
        uint8_t detail;
    } cases[] = {{EventButton::left, 1}, {EventButton::right, 3}, {EventButton::middle, 2}};
    for (auto& c : cases) {
        window.clear();
        ASSERT_TRUE(poster->button(c.button, true, {150, 160}, 1));
        ASSERT_TRUE(poster->flush());
        ASSERT_TRUE(window.waitFor([&] { return window.buttons().size() == 1; }));
        EXPECT_NE(window.pointerMask() & kButtonMasks, 0);
        ASSERT_TRUE(poster->button(c.button, false, {150, 160}, 1));
        ASSERT_TRUE(poster->flush());
        ASSERT_TRUE(window.waitFor([&] { return window.buttons().size() == 2; }));
        auto seen = window.buttons();
        EXPECT_TRUE(seen[0].press);
        EXPECT_FALSE(seen[1].press);
        for (auto& b : seen) {
            EXPECT_EQ(b.detail, c.detail);
            EXPECT_EQ(b.x, 50);
            EXPECT_EQ(b.y, 60);
        }
        EXPECT_EQ(window.pointerMask() & kButtonMasks, 0);
        EXPECT_EQ(test::xdotoolPointer(), std::pair(150, 160));
    }
}

TEST_F(EventsX11, ADoubleClickHoldsEvenWhenItsPressesArriveLate) {
    XTestWindow window(100, 100, 400, 300);
    ASSERT_TRUE(window.ok());
    auto pressTimes = [&] {
        std::vector<uint32_t> times;
        for (auto& b : window.buttons())
            if (b.press) times.push_back(b.time);
        return times;
    };
    // In time: the two presses are the double click.
    poster->button(EventButton::left, true, {200, 200}, 1);
    poster->button(EventButton::left, false, {200, 200}, 1);
    poster->button(EventButton::left, true, {200, 200}, 2);
    poster->button(EventButton::left, false, {200, 200}, 2);
    poster->flush();
    ASSERT_TRUE(window.waitFor([&] { return window.buttons().size() == 4; }));
    window.settle();
    EXPECT_EQ(pressTimes().size(), 2u);

    // Late: a quick extra click goes out before the second press so the toolkit sees a pair.
    std::this_thread::sleep_for(600ms);
    window.clear();
    poster->button(EventButton::left, true, {200, 200}, 1);
    poster->button(EventButton::left, false, {200, 200}, 1);
    poster->flush();
    std::this_thread::sleep_for(600ms);
    poster->button(EventButton::left, true, {200, 200}, 2);
    poster->button(EventButton::left, false, {200, 200}, 2);
    poster->flush();
    ASSERT_TRUE(window.waitFor([&] { return pressTimes().size() == 3; }));
    auto times = pressTimes();
    EXPECT_GE(times[1] - times[0], 500u);
    EXPECT_LT(times[2] - times[1], 100u);
}

TEST_F(EventsX11, KeysTypeWithExactlyTheirModifiersThenReleaseThem) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    auto before = window.keysDown();
    struct Case {
        uint16_t key;
        uint64_t flags;
        xkb_keysym_t keysym;
        uint16_t state;  // Shift, Control, Mod1 at the key's press
    } cases[] = {
        {MacKey::a, 0, XKB_KEY_a, 0},
        {MacKey::a, EventFlags::shift, XKB_KEY_A, kShiftMask},
        {MacKey::one, EventFlags::shift, XKB_KEY_exclam, kShiftMask},
        {MacKey::c, EventFlags::command, XKB_KEY_c, kControlMask},  // Command is Control here
        {MacKey::v, EventFlags::command | EventFlags::control, XKB_KEY_v, kControlMask},
        {MacKey::x, EventFlags::option, XKB_KEY_x, kMod1Mask},
        {MacKey::space, EventFlags::control | EventFlags::shift, XKB_KEY_space, kShiftMask | kControlMask},
        {MacKey::returnKey, 0, XKB_KEY_Return, 0},
        {MacKey::deleteKey, 0, XKB_KEY_BackSpace, 0},
        {MacKey::forwardDelete, 0, XKB_KEY_Delete, 0},
        {MacKey::leftArrow, EventFlags::function, XKB_KEY_Left, 0},
        {MacKey::f5, 0, XKB_KEY_F5, 0},
        {MacKey::f12, 0, XKB_KEY_F12, 0},
        {MacKey::grave, 0, XKB_KEY_grave, 0},
        {MacKey::isoSection, 0, XKB_KEY_less, 0},
        {MacKey::keypadMultiply, 0, XKB_KEY_KP_Multiply, 0},
    };
    for (auto& c : cases) {
        window.clear();
        ASSERT_TRUE(poster->key(c.key, true, c.flags));
        ASSERT_TRUE(poster->key(c.key, false, c.flags));
        ASSERT_TRUE(poster->flush());
        ASSERT_TRUE(window.waitFor([&] {
            auto keys = window.keys();
            bool pressed = std::any_of(keys.begin(), keys.end(), [&](auto& k) { return k.keysym == c.keysym; });
            return pressed && std::count_if(keys.begin(), keys.end(), [](auto& k) { return !k.press; }) ==
                   std::count_if(keys.begin(), keys.end(), [](auto& k) { return k.press; });
        })) << "key " << c.key << ": " << describe(window.keys());
        auto presses = window.presses();
        auto it = std::find_if(presses.begin(), presses.end(), [&](auto& k) { return k.keysym == c.keysym; });
        ASSERT_NE(it, presses.end());
        EXPECT_EQ(it->state & (kShiftMask | kControlMask | kMod1Mask), c.state) << "key " << c.key;
        EXPECT_EQ(window.keysDown(), before) << "key " << c.key << " left keys down";
    }
    EXPECT_FALSE(poster->key(MacKey::function, true, 0));  // Fn has no X key
}

TEST_F(EventsX11, ModifierKeysStayDownWhileAnyMacKeyHoldsThem) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    auto before = window.keysDown();
    auto controlDown = [&] { return window.pointerMask() & kControlMask; };
    ASSERT_TRUE(poster->flagsChanged(MacKey::command, true, EventFlags::command));
    ASSERT_TRUE(poster->flagsChanged(MacKey::control, true, EventFlags::command | EventFlags::control));
    ASSERT_TRUE(poster->flagsChanged(MacKey::command, false, EventFlags::control));
    ASSERT_TRUE(poster->flush());
    EXPECT_TRUE(controlDown());
    // A key while Control is held adds no second Control press.
    poster->key(MacKey::c, true, EventFlags::control);
    poster->key(MacKey::c, false, EventFlags::control);
    ASSERT_TRUE(poster->flagsChanged(MacKey::control, false, 0));
    ASSERT_TRUE(poster->flush());
    EXPECT_FALSE(controlDown());
    ASSERT_TRUE(window.waitFor([&] { return window.keys().size() >= 4; }));
    window.settle();
    std::vector<std::pair<bool, xkb_keysym_t>> seen;
    for (auto& k : window.keys()) seen.push_back({k.press, k.keysym});
    std::vector<std::pair<bool, xkb_keysym_t>> expected = {
        {true, XKB_KEY_Control_L}, {true, XKB_KEY_c}, {false, XKB_KEY_c}, {false, XKB_KEY_Control_L}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(window.keysDown(), before);
}

TEST_F(EventsX11, TextOfAnyCharacterArrivesAndTheKeymapComesBack) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    auto mapping = keyboardMapping(window.connection());
    // Layout characters, shifted ones, characters the keymap lacks, one beyond the BMP, and
    // more distinct missing characters than there are spare keycodes.
    std::u16string text = u"Hi, wörld! ~€ 中文😀 ";
    for (char16_t c = u'一'; c < u'一' + 30; ++c) text += c;
    std::string expected = "Hi, wörld! ~€ 中文😀 ";
    for (char32_t c = U'一'; c < U'一' + 30; ++c) {
        expected += char(0xE0 | (c >> 12));
        expected += char(0x80 | ((c >> 6) & 0x3F));
        expected += char(0x80 | (c & 0x3F));
    }
    // The poster stops where every spare key is still in use, rather than waiting itself.
    EXPECT_GT(typeAll(text), 0);
    ASSERT_TRUE(poster->flush());
    ASSERT_TRUE(window.waitFor([&] { return window.typedText().size() >= expected.size(); }))
        << window.typedText();
    EXPECT_EQ(window.typedText(), expected);
    poster.reset();
    EXPECT_EQ(keyboardMapping(window.connection()), mapping);
}

TEST_F(EventsX11, TextKeepsItsCaseUnderCapsLockAndAHeldShift) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    auto type = [&](std::u16string_view text, std::string_view expected) {
        window.clear();
        ASSERT_TRUE(poster->typeText(text));
        ASSERT_TRUE(poster->flush());
        ASSERT_TRUE(window.waitFor([&] { return window.typedText().size() >= expected.size(); }));
        EXPECT_EQ(window.typedText(), expected);
    };
    poster->flagsChanged(MacKey::capsLock, true, EventFlags::capsLock);
    poster->flagsChanged(MacKey::capsLock, false, EventFlags::capsLock);
    poster->flush();
    ASSERT_TRUE(window.pointerMask() & 2);  // Lock is on
    type(u"aB1!", "aB1!");
    poster->flagsChanged(MacKey::capsLock, true, 0);
    poster->flagsChanged(MacKey::capsLock, false, 0);
    poster->flush();
    ASSERT_FALSE(window.pointerMask() & 2);
    poster->flagsChanged(MacKey::shift, true, EventFlags::shift);
    type(u"aB1!", "aB1!");
    EXPECT_TRUE(window.pointerMask() & kShiftMask);  // still held afterwards
    poster->flagsChanged(MacKey::shift, false, 0);
}

TEST_F(EventsX11, KeypadDigitsTypeDigitsWhateverNumLockSays) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    auto press = [&](uint16_t key, uint64_t flags) {
        window.clear();
        poster->key(key, true, flags);
        poster->key(key, false, flags);
        poster->flush();
        window.waitFor([&] { return window.keys().size() >= 2; });
        window.settle(30ms);
        xkb_keysym_t typed = 0;
        for (auto& k : window.presses())
            if (k.keysym != XKB_KEY_Num_Lock) typed = k.keysym;
        return typed;
    };
    constexpr uint16_t kNumLockMask = 0x10;  // Mod2 in this keymap
    for (bool numLock : {false, true}) {
        if (bool(window.pointerMask() & kNumLockMask) != numLock) press(MacKey::keypadClear, 0);  // Num Lock's key
        ASSERT_EQ(bool(window.pointerMask() & kNumLockMask), numLock);
        EXPECT_EQ(press(MacKey::keypad1, 0), XKB_KEY_KP_1) << numLock;
        EXPECT_EQ(press(MacKey::keypad7, EventFlags::shift), XKB_KEY_KP_7) << numLock;
        EXPECT_EQ(press(MacKey::keypadDecimal, 0), XKB_KEY_KP_Decimal) << numLock;
        EXPECT_EQ(press(MacKey::keypadPlus, 0), XKB_KEY_KP_Add) << numLock;
        EXPECT_EQ(bool(window.pointerMask() & kNumLockMask), numLock);  // as it was
    }
    press(MacKey::keypadClear, 0);
    EXPECT_FALSE(window.pointerMask() & kNumLockMask);
}

TEST_F(EventsX11, KeysFollowANewLayout) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    struct RestoreLayout {
        ~RestoreLayout() { std::system("setxkbmap -layout us"); }
    } restore;
    ASSERT_EQ(std::system("setxkbmap -layout de"), 0);
    std::this_thread::sleep_for(100ms);
    // Key codes are positions: the US Y position types z on a German layout. Text stays text.
    poster->key(MacKey::y, true, 0);
    poster->key(MacKey::y, false, 0);
    poster->typeText(u"yzäö");
    poster->flush();
    ASSERT_TRUE(window.waitFor([&] { return window.typedText().size() >= 7; })) << window.typedText();
    EXPECT_EQ(window.typedText(), "zyzäö");
}

TEST_F(EventsX11, ScrollGoesOutAsWheelClicksOfWholeSteps) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    poster->movePointer({100, 100});
    poster->flush();
    struct Case {
        int32_t wheelY, wheelX;
        EventScrollPhase phase;
        std::vector<uint8_t> clicks;
    } cases[] = {
        {120, 0, EventScrollPhase::changed, {4, 4}},  // 20 pixels stay
        {30, 0, EventScrollPhase::changed, {4}},
        {-50, 0, EventScrollPhase::changed, {5}},
        {0, 50, EventScrollPhase::changed, {6}},
        {0, -99, EventScrollPhase::changed, {7}},
        {40, 0, EventScrollPhase::ended, {}},  // the gesture's end drops what stays
        {40, 0, EventScrollPhase::began, {}},
        {-60, 0, EventScrollPhase::changed, {}},
        {INT32_MAX, 0, EventScrollPhase::began, std::vector<uint8_t>(100, 4)},  // at most 100 clicks
        {0, INT32_MIN, EventScrollPhase::began, std::vector<uint8_t>(100, 7)},
    };
    for (auto& c : cases) {
        window.clear();
        ASSERT_TRUE(poster->scroll(c.wheelY, c.wheelX, c.phase, EventMomentumPhase::none));
        ASSERT_TRUE(poster->flush());
        window.settle(60ms);
        std::vector<uint8_t> clicks;
        for (auto& b : window.buttons())
            if (b.press) clicks.push_back(b.detail);
        EXPECT_EQ(clicks, c.clicks) << c.wheelY << "," << c.wheelX;
    }
}

TEST_F(EventsX11, ClosingReleasesEverythingStillHeld) {
    XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    auto before = window.keysDown();
    poster->flagsChanged(MacKey::shift, true, EventFlags::shift);
    poster->key(MacKey::k, true, EventFlags::shift);
    poster->button(EventButton::right, true, {50, 50}, 1);
    poster->flush();
    EXPECT_NE(window.keysDown(), before);
    EXPECT_NE(window.pointerMask() & kButtonMasks, 0);
    poster.reset();
    EXPECT_EQ(window.keysDown(), before);
    EXPECT_EQ(window.pointerMask() & kButtonMasks, 0);
}

}  // namespace
