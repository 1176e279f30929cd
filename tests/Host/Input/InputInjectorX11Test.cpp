// InputInjector on the real X server: what the phone sends reaches the pointer and a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "LumetraCore/MacKey.hpp"
#include "LumetraHost/Input/InputInjector.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/TestDisplay.hpp"
#include "support/XTestWindow.hpp"

using namespace lumetra;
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

}  // namespace
