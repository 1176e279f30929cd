// The real lumetra-host-app on a desktop as a user has it: a real window manager (openbox) on the
// test X server at a laptop's screen size, without a tray and with a tray host (trayer). The
// panel is read back as the X server holds it, xwininfo for its window's size and xwd for its
// pixels, not as the widget renders itself off screen.
#include <thread>

#include "e2e/Desktop.hpp"
#include "support/FakeLogind.hpp"
#include "support/GammaRamps.hpp"

namespace lumetra::test {
namespace {

// The start-at-login switch's box as the style draws it while unticked: the one pure white
// area at the panel's leading edge (no other element there is white), as the rectangle that the
// 8 x 8 white squares inside it cover.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
    int centreX() const { return (left + right) / 2; }
    int centreY() const { return (top + bottom) / 2; }
};
std::optional<Box> uncheckedBox(const Capture& c) {
    auto white = [&](int x, int y) { return c.rgb[size_t(y) * size_t(c.width) + size_t(x)] == 0xFFFFFF; };
    std::optional<Box> box;
    for (int y = 0; y + 8 <= c.height; ++y) {
        for (int x = 0; x + 8 <= std::min(c.width, 40); ++x) {
            bool all = true;
            for (int j = 0; j < 8 && all; ++j) {
                for (int i = 0; i < 8 && all; ++i) all = white(x + i, y + j);
            }
            if (!all) continue;
            if (!box) box = Box{x, y, x + 8, y + 8};
            box->left = std::min(box->left, x);
            box->top = std::min(box->top, y);
            box->right = std::max(box->right, x + 8);
            box->bottom = std::max(box->bottom, y + 8);
        }
    }
    return box;
}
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

// A copy that was never installed (the install question answered 「暂不」) has no unit to enable:
// a click on 「登录时自动启动」 leaves the switch unticked, also the second time, and the panel
// grows by the line that says why. Nothing was set up (no unit, no autostart entry); the wish is
// kept for the installed copy.
TEST_F(TrayAppDesktop, InACopyThatWasNotInstalledTheSwitchStaysOffAndSaysWhy) {
    startDesktop(1280, 800);
    auto app = startApp("app", bundleInDownloads().string());
    auto question = waitForAppWindow();
    ASSERT_FALSE(question.empty()) << app->errors();
    commandOutput("xdotool windowfocus --sync " + question + " key Escape");  // 「暂不」
    ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->errors();
    auto first = firstPanel(*app);
    ASSERT_TRUE(becomesADrawnPanel(first, "not-installed"));
    EXPECT_FALSE(fs::exists(home.dir() / ".local/opt/lumetra-host"));
    // Settled: the panel's first status reads (done in the background) can rebuild it under a
    // click, so it is clicked once two looks a second apart show the same pixels.
    std::optional<Capture> before;
    ASSERT_TRUE(waitUntil([&] {
        auto earlier = capture(first, home.dir() / "earlier.xwd");
        std::this_thread::sleep_for(1s);
        before = capture(first, home.dir() / "before.xwd");
        return earlier && before && earlier->rgb == before->rgb;
    }, 20s, 100ms)) << "the panel never settled";
    ASSERT_TRUE(uncheckedBox(*before)) << "no unticked switch on the panel";

    // A status read still under way can add a line above the switch at any time (a slow build
    // shows it late), so the switch is found afresh in each look, and what the second try must
    // leave as it was is the panel from the switch down.
    auto defaults = home.config() / "app-defaults.json";
    struct Look {
        Capture image;
        Box box;
    };
    auto look = [&](const std::string& name) -> std::optional<Look> {
        auto w = panelWindow();
        auto c = w ? capture(*w, home.dir() / (name + ".xwd")) : std::nullopt;
        auto b = c ? uncheckedBox(*c) : std::nullopt;
        if (!b) return std::nullopt;
        return Look{*c, *b};
    };
    // A click that meets a rebuild is lost, not taken, and a busy machine can be slow to answer
    // one. Here a further click changes nothing (the switch stays off and the wish is the same),
    // so the switch is clicked, found afresh each time, until the wish is written.
    auto clickUntilTheWishIsWritten = [&] {
        for (int tries = 0; tries < 5; ++tries) {
            auto w = panelWindow();
            auto l = look("click");
            if (w && l) {
                commandOutput("xdotool mousemove " + std::to_string(w->x + l->box.centreX()) + " " +
                              std::to_string(w->y + l->box.centreY()) + " click 1");
            }
            if (waitUntil([&] { return fs::exists(defaults); }, 5s)) return true;
        }
        return false;
    };
    // The panel from the switch's top down, row by row.
    auto fromTheSwitchDown = [](const Look& l) {
        return std::vector<std::uint32_t>(l.image.rgb.begin() + std::ptrdiff_t(l.box.top) * l.image.width,
                                          l.image.rgb.end());
    };
    ASSERT_TRUE(clickUntilTheWishIsWritten()) << "no click reached the switch\n" << app->errors();
    std::optional<Look> after;
    int grownBy = 0;
    EXPECT_TRUE(waitUntil([&] {
        auto earlier = look("earlier-after");
        std::this_thread::sleep_for(1s);
        after = look("after");
        grownBy = after ? after->image.height - first.height : 0;
        return earlier && after && grownBy > 0 && fromTheSwitchDown(*earlier) == fromTheSwitchDown(*after);
    }, 20s, 200ms)) << "the switch shows on, or the panel says nothing: grown by " << grownBy;
    EXPECT_NE(readText(defaults).find("\"launchAtLoginDisabled\": false"), std::string::npos) << readText(defaults);
    EXPECT_FALSE(fs::exists(home.dir() / "config/systemd/user/com.orbelvane.lumetra.host.service"));
    EXPECT_FALSE(fs::exists(home.dir() / "config/autostart/com.orbelvane.lumetra.host.desktop"));

    // The second try changes nothing else the panel shows: the tick still goes.
    fs::remove(defaults);
    ASSERT_TRUE(clickUntilTheWishIsWritten()) << "no click reached the switch the second time\n" << app->errors();
    std::this_thread::sleep_for(1s);
    auto later = look("later");
    ASSERT_TRUE(later) << "the switch shows on after the second try";
    if (after) {
        EXPECT_TRUE(fromTheSwitchDown(*later) == fromTheSwitchDown(*after)) << "the second try changed the panel";
    }
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
}

// Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the app as SIGTERM does, during a session
// that blanked the screens and asked for the lock: exit 0, the screens' gamma put back, the
// lock asked of logind, and "host quit" as the log's last line. Under nohup SIGHUP is left
// ignored: the app runs on until it is quit.
TEST_F(TrayAppDesktop, QuitSignalsPutTheScreensBackAndLock) {
    startDesktop(1280, 800);
    ASSERT_EQ(std::system("xrandr --output screen --gamma 1:1:1"), 0);
    const auto before = gammaRamps();
    ASSERT_FALSE(before.empty()) << "the test server has no gamma ramps";
    ASSERT_FALSE(allDark(before));
    struct Case {
        const char* name;
        int sig;
        bool underNohup = false;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGHUP under nohup", SIGHUP, true}};
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLogind logind;
        systemBus = logind.address();
        std::string name = std::string("app-") + std::to_string(runs);
        auto app = startApp(name, {}, c.underNohup ? std::vector<std::string>{"nohup"} : std::vector<std::string>{});
        ++runs;
        ASSERT_TRUE(waitUntil([&] { return home.countLines("host started ") == runs; }, 20s)) << app->errors();
        auto phone = startPhone(home.dir(), {"connect", "127.0.0.1:" + std::to_string(port), "--plain", "--options",
                                             "privacy,lock", "--seconds", "30"});
        ASSERT_TRUE(waitUntil([&] { return home.countLines("privacy screen on") == runs; }, 20s))
            << phone->output() << phone->errors() << app->errors();
        ASSERT_TRUE(waitUntil([] { return allDark(gammaRamps()); }, 5s));

        app->signal(c.sig);
        if (c.underNohup) {
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(app->running()) << "nohup's SIGHUP ended the app";
            EXPECT_TRUE(allDark(gammaRamps()));
            app->signal(SIGTERM);
        }
        EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
        EXPECT_EQ(gammaRamps(), before);
        EXPECT_EQ(logind.screenLocks(), 1u);
        auto lines = home.logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "host quit");
        EXPECT_EQ(home.countLines("host quit"), runs);
        EXPECT_EQ(home.countLines("locked the screen"), runs) << readText(home.log());
        (void)phone->exitCode(10s);
    }
    EXPECT_EQ(home.countLines("previous run ended unexpectedly"), 0u) << readText(home.log());
}

// X servers of the test's own, which it may end as a logout or a crash of the server does.
class TrayAppOwnServers : public DesktopTest {
protected:
    void SetUp() override { ASSERT_TRUE(home.ok()); }
    void TearDown() override {
        DesktopTest::TearDown();
        for (auto& dir : servers) runCommand(script() + " stop '" + dir.string() + "'");
    }
    static std::string script() { return std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver"; }
    // Starts one; `display` and DISPLAY then name it.
    ::testing::AssertionResult startServer(const std::string& name) {
        auto dir = home.dir() / ("xserver-" + name);
        servers.push_back(dir);
        auto started = runCommand(script() + " start xvfb '" + dir.string() + "'");
        if (started.status != 0) return ::testing::AssertionFailure() << started.output;
        display = readText(dir / "display");
        display.erase(display.find_last_not_of(" \n") + 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        if (!setScreenMode(1280, 800)) return ::testing::AssertionFailure() << "no 1280 x 800 mode on " << display;
        return ::testing::AssertionSuccess();
    }
    void killServer(const std::string& name) {
        auto pid = readText(home.dir() / ("xserver-" + name) / "pid");
        ::kill(std::stoi(pid), SIGKILL);
    }
    std::vector<fs::path> servers;
};

// The X server ends under a running session: the app takes its quit path (the log says why, and
// "host quit" is its last line) and ends, leaving neither the settings nor its registry entry
// held. A new copy on a new X server then runs and shows its panel.
TEST_F(TrayAppOwnServers, WhenItsXServerEndsTheAppQuitsAndTheNextCopyShowsItsPanel) {
    ASSERT_TRUE(startServer("first"));
    const auto first = display;
    prepareSession();
    auto app = startApp("first");
    ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->errors();
    auto phone = startPhone(home.dir(), {"connect", "127.0.0.1:" + std::to_string(port), "--plain", "--seconds", "30"});
    ASSERT_TRUE(home.waitForLine("session started: ", 20s)) << phone->errors() << app->errors();
    // The phone sees the screen: the video's format came.
    ASSERT_TRUE(phone->waitForOutput("videoFormat", 20s)) << phone->output() << phone->errors() << app->errors();
    ASSERT_EQ(home.countLines("session ended"), 0u) << readText(home.log());

    killServer("first");
    EXPECT_EQ(app->exitCode(10s), 0) << app->errors();
    auto lines = home.logLines();
    ASSERT_GE(lines.size(), 2u) << readText(home.log());
    EXPECT_EQ(lines.back(), "host quit");
    EXPECT_EQ(lines[lines.size() - 2], "the X display " + first + " went away, so the host quits") << readText(home.log());

    ASSERT_TRUE(startServer("second"));
    auto next = startApp("second");
    ASSERT_TRUE(next->waitForOutput("no tray: the panel opens as a window", 20s)) << next->errors();
    EXPECT_TRUE(becomesADrawnPanel(firstPanel(*next), "second"));
    EXPECT_EQ(home.countLines("host started "), 2u) << readText(home.log());
    EXPECT_EQ(home.countLines("previous run ended unexpectedly"), 0u) << readText(home.log());
    next->signal(SIGTERM);
    EXPECT_EQ(next->exitCode(15s), 0) << next->errors();
}

}  // namespace
}  // namespace lumetra::test
