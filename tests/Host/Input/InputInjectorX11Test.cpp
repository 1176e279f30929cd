// InputInjector on the real X server: what the phone sends reaches the pointer and a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "LumetraCore/MacKey.hpp"
#include "LumetraHost/Input/InputInjector.hpp"
#include "LumetraHost/Input/QueuedInput.hpp"
#include "LumetraCore/Utf8.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/TestDisplay.hpp"
#include "support/XTestWindow.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using test::XTestWindow;

namespace {

constexpr uint16_t kShiftMask = 1, kControlMask = 4, kButtonMasks = 0x1f00;

class InputInjectorX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::useTestDisplay("xvfb_input").empty()) GTEST_SKIP() << "no test X server";
        auto x = SharedXDisplay::open();
        ASSERT_TRUE(x);
        auto poster = createEventPoster(*x);
        ASSERT_TRUE(poster.ok()) << poster.error().description;
        injector = std::make_unique<InputInjector>(std::move(poster.value()), [] {
            return std::vector<InputInjector::DisplayBounds>{{1, 0, 0, 1440, 900}, {2, 1440, 0, 1920, 1080}};
        });
    }
    std::unique_ptr<InputInjector> injector;
};

TEST_F(InputInjectorX11, RelativeMovesAddUpOnTheRealPointer) {
    injector->moveBy(0, 0);
    injector->flush();
    auto start = test::xdotoolPointer();
    for (int i = 0; i < 50; ++i) injector->moveBy(2, 1);
    injector->flush();
    EXPECT_EQ(test::xdotoolPointer(), std::pair(std::min(start.first + 100, 3359), std::min(start.second + 50, 1079)));
    injector->setConfinedDisplay(1);
    injector->moveBy(5000, -5000);
    injector->flush();
    EXPECT_EQ(test::xdotoolPointer(), std::pair(1439, 0));
    auto pointer = injector->pointerState();
    EXPECT_EQ(pointer.appliedMoves, 52u);
    EXPECT_EQ(std::pair(pointer.x, pointer.y), std::pair(1439.0, 0.0));
}

TEST_F(InputInjectorX11, KeysTextAndThePasteShortcutReachAWindow) {
    XTestWindow window(0, 0, 400, 300);
    ASSERT_TRUE(window.ok());
    auto before = window.keysDown();
    // The phone holds Shift on its keyboard and types a letter with no modifiers of its own.
    injector->key(MacKey::shift, true, {});
    injector->key(MacKey::g, true, {});
    injector->key(MacKey::g, false, {});
    injector->key(MacKey::shift, false, {});
    // Paste: Command-V, which is Control-V here.
    injector->key(MacKey::v, true, KeyModifiers::command);
    injector->key(MacKey::v, false, KeyModifiers::command);
    injector->type("héllo\n世界 ok");
    injector->flush();
    ASSERT_TRUE(window.waitFor([&] { return window.typedText().ends_with("ok"); })) << window.typedText();
    auto presses = window.presses();
    auto g = std::find_if(presses.begin(), presses.end(), [](auto& k) { return k.keysym == XKB_KEY_G; });
    ASSERT_NE(g, presses.end());
    EXPECT_TRUE(g->state & kShiftMask);
    auto v = std::find_if(presses.begin(), presses.end(), [](auto& k) { return k.keysym == XKB_KEY_v; });
    ASSERT_NE(v, presses.end());
    EXPECT_TRUE(v->state & kControlMask);
    std::string text;
    for (auto& k : presses) {
        if (k.keysym == XKB_KEY_Return) text += "<ret>";
        else if (!(k.state & kControlMask)) text += k.text;
    }
    EXPECT_EQ(text, "Ghéllo<ret>世界 ok");
    EXPECT_EQ(window.keysDown(), before);
}

TEST_F(InputInjectorX11, TheSessionsEndReleasesHeldButtonsAndKeys) {
    XTestWindow window(0, 0, 400, 300);
    ASSERT_TRUE(window.ok());
    auto before = window.keysDown();
    // Start on a display the injector knows (a fresh server puts the pointer outside them all).
    ASSERT_EQ(std::system("xdotool mousemove 100 100"), 0);
    injector->moveBy(-10000, -10000);
    injector->moveBy(200, 200);
    injector->button(MouseButton::left, true, 1);
    injector->moveBy(30, 0);  // a drag
    injector->key(MacKey::command, true, {});
    injector->key(MacKey::option, true, {});
    injector->key(MacKey::k, true, {});
    injector->flush();
    EXPECT_NE(window.pointerMask() & kButtonMasks, 0);
    EXPECT_NE(window.keysDown(), before);
    injector->releaseAll();
    EXPECT_EQ(window.pointerMask() & kButtonMasks, 0);
    EXPECT_EQ(window.keysDown(), before);
    ASSERT_TRUE(window.waitFor([&] { return window.buttons().size() == 2; }));
    auto buttons = window.buttons();
    EXPECT_EQ(buttons[0].x, 200);
    EXPECT_EQ(buttons[1].x, 230);  // released where the drag ended
}

// Characters no key of the layout has, more distinct ones than there are spare keycodes, so the
// poster has to wait for keys to come free again and again.
std::string missingCharacters(int count) {
    std::string out;
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + count; ++c) utf8::append(out, c);
    return out;
}

// What the window saw typed, with Return as <ret>.
std::string typedWithReturns(const XTestWindow& window) {
    std::string text;
    for (auto& k : window.presses()) text += k.keysym == XKB_KEY_Return ? "<ret>" : k.text;
    return text;
}

TEST_F(InputInjectorX11, ALongTextTheKeymapLacksArrivesWholeAndInOrderBeforeWhatFollows) {
    XTestWindow window(0, 0, 400, 300);
    ASSERT_TRUE(window.ok());
    auto queued = std::make_unique<QueuedInput>(std::move(injector));
    std::string lines = missingCharacters(20) + "\n" + missingCharacters(40) + " ok\n" + missingCharacters(30);
    queued->key(MacKey::a, true, {});
    queued->key(MacKey::a, false, {});
    queued->type(lines);
    queued->key(MacKey::b, true, {});
    queued->key(MacKey::b, false, {});
    queued->flush();
    std::string expected = "a" + missingCharacters(20) + "<ret>" + missingCharacters(40) + " ok<ret>" +
                           missingCharacters(30) + "b";

    // While the text waits for keys, work posted to the pool meanwhile is done before it ends.
    ASSERT_TRUE(window.waitFor([&] { return window.typedText().size() > 1; }));
    std::string seenByOtherWork;
    SerialQueue::create("test.other")->sync([&] { seenByOtherWork = typedWithReturns(window); });
    EXPECT_LT(seenByOtherWork.size(), expected.size());

    ASSERT_TRUE(window.waitFor([&] { return typedWithReturns(window).size() >= expected.size(); }, 30s))
        << typedWithReturns(window);
    window.settle();
    EXPECT_EQ(typedWithReturns(window), expected);
}

TEST_F(InputInjectorX11, EndingDuringALongTextTheKeymapLacksCutsItShortAndLetsGo) {
    XTestWindow window(0, 0, 400, 300);
    ASSERT_TRUE(window.ok());
    auto before = window.keysDown();
    auto queued = std::make_unique<QueuedInput>(std::move(injector));
    queued->key(MacKey::shift, true, {});
    std::string text = missingCharacters(400);  // many rebind waits: well over a minute
    queued->type(text);
    queued->key(MacKey::z, true, {});
    ASSERT_TRUE(window.waitFor([&] { return window.typedText().size() > 1; }));
    queued.reset();  // would be left only once the whole text is typed if the waits blocked
    window.settle();
    auto typed = window.typedText();
    EXPECT_GT(typed.size(), 0u);
    EXPECT_LT(typed.size(), text.size());
    // Whole characters of the text only. Not checked as a prefix: a reader that falls far behind
    // reads a reused keycode with a later binding, as any X client then would.
    ASSERT_EQ(typed.size() % 3, 0u) << typed;
    for (std::size_t at = 0; at < typed.size(); at += 3) {
        auto found = text.find(typed.substr(at, 3));
        EXPECT_TRUE(found != std::string::npos && found % 3 == 0) << typed;
    }
    EXPECT_EQ(typed.find_first_of("zZ"), std::string::npos);
    EXPECT_EQ(window.keysDown(), before);  // Shift let go of
}

}  // namespace
