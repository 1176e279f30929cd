// The real lumetra-host-app on a desktop as a user has it: a real window manager (openbox) on the
// test X server at a laptop's screen size, without a tray and with a tray host (trayer). The
// panel is read back as the X server holds it, xwininfo for its window's size and xwd for its
// pixels, not as the widget renders itself off screen.
#include "e2e/Desktop.hpp"

namespace lumetra::test {
namespace {

class TrayAppDesktop : public DesktopTest {
protected:
    void SetUp() override {
        display = useTestDisplay("xvfb_tray_desktop");
        if (display.empty()) GTEST_SKIP() << "no test X server";
        prepareSession();
    }
};

// No tray: the panel opens as a window at its content's height, all of it drawn, and follows its
// content when a phone connects (the current connection, its statistics, an event line).
TEST_F(TrayAppDesktop, WithoutATrayThePanelOpensAtItsContentsHeightAndFollowsIt) {
    startDesktop(1280, 800);
    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->errors();
    auto first = firstPanel(*app);
    EXPECT_GE(first.height, 400) << "the panel opened at " << first.width << " x " << first.height;
    EXPECT_TRUE(becomesADrawnPanel(first, "opened"));
    fitsTheScreen(first);

    followsAPhoneConnecting(*app, first);
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
}

// In a tray host the icon's click opens the same panel, drawn and within the screen, and it
// follows its content as well.
TEST_F(TrayAppDesktop, TheTrayIconsClickOpensTheDrawnPanel) {
    startDesktop(1280, 800);
    Child trayer({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                  "--SetDockType", "false"},
                 session(), home.dir() / "trayer.out", home.dir() / "trayer.err");
    std::string tray;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream in(commandOutput("xdotool search --name '^panel$' 2>/dev/null"));
        return bool(in >> tray);
    }, 10s)) << trayer.errors();
    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("tray icon shown", 20s)) << app->output() << app->errors();
    ASSERT_TRUE(waitUntil([&] {
        return commandOutput("xwininfo -tree -id " + tray).find("\"Lumetra Host\"") != std::string::npos;
    }, 10s)) << commandOutput("xwininfo -root -tree");
    EXPECT_FALSE(panelWindow());
    auto icon = viewableWindow(tray);
    ASSERT_TRUE(icon);
    commandOutput("xdotool mousemove " + std::to_string(icon->x + 12) + " " + std::to_string(icon->y + 16) + " click 1");
    auto first = firstPanel(*app);
    EXPECT_GE(first.height, 400) << "the panel opened at " << first.width << " x " << first.height;
    EXPECT_TRUE(becomesADrawnPanel(first, "tray"));
    fitsTheScreen(first);
    followsAPhoneConnecting(*app, first);
}

// A screen shorter than the panel: the window stops at the screen's height, drawn to its foot,
// and the wheel scrolls the rest into view.
TEST_F(TrayAppDesktop, OnAShortScreenThePanelScrolls) {
    startDesktop(1024, 480);
    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("no tray", 20s)) << app->errors();
    auto first = firstPanel(*app);
    ASSERT_GE(first.height, 300);
    std::optional<Window> settled;
    // Once the window manager's frame is known the window fits inside the screen with it.
    EXPECT_TRUE(waitUntil([&] {
        settled = panelWindow();
        return settled && settled->y >= 0 && settled->y + settled->height <= 480;
    }, 10s)) << (settled ? settled->y : -1) << " + " << (settled ? settled->height : -1);
    ASSERT_TRUE(settled);
    EXPECT_GE(settled->height, 380);
    std::optional<Capture> top;
    ASSERT_TRUE(waitUntil([&] {
        top = capture(*settled, home.dir() / "top.xwd");
        return top && drawnShare(*top)[3] > 0.02;
    }, 10s, 200ms));
    commandOutput("xdotool mousemove " + std::to_string(settled->x + settled->width / 2) + " " +
                  std::to_string(settled->y + settled->height / 2) + " click --repeat 10 5");
    std::optional<Capture> scrolled;
    EXPECT_TRUE(waitUntil([&] {
        scrolled = capture(*settled, home.dir() / "scrolled.xwd");
        return scrolled && scrolled->rgb != top->rgb && drawnShare(*scrolled)[3] > 0.02;
    }, 10s, 200ms)) << "the wheel moved nothing";
}

}  // namespace
}  // namespace lumetra::test
