// The real lumetra-host-app on a desktop as a user has it: a real window manager (openbox) on the
// test X server at a laptop's screen size, without a tray and with a tray host (trayer). The
// panel is read back as the X server holds it, xwininfo for its window's size and xwd for its
// pixels, not as the widget renders itself off screen.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/HostProgram.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TestDisplay.hpp"

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;  // the client area, on the screen
};

std::optional<Window> viewableWindow(const std::string& id) {
    auto info = commandOutput("xwininfo -id " + id + " 2>/dev/null");
    if (info.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
    Window w{id};
    auto field = [&](const char* name, int& value) {
        auto at = info.find(name);
        return at != std::string::npos && std::sscanf(info.c_str() + at + std::strlen(name), " %d", &value) == 1;
    };
    if (!field("Absolute upper-left X:", w.x) || !field("Absolute upper-left Y:", w.y) || !field("Width:", w.width) ||
        !field("Height:", w.height)) {
        return std::nullopt;
    }
    return w;
}

// The panel: the program's mapped window titled "Lumetra Host" that is wider than a tray icon
// (whose own window in the tray host carries the title too).
std::optional<Window> panelWindow() {
    std::istringstream in(commandOutput("xdotool search --classname '^lumetra-host-app$' 2>/dev/null"));
    for (std::string id; in >> id;) {
        if (commandOutput("xwininfo -id " + id + " 2>/dev/null").find("\"Lumetra Host\"") == std::string::npos) continue;
        if (auto w = viewableWindow(id); w && w->width >= 300) return w;
    }
    return std::nullopt;
}

// A window's pixels as xwd dumps them (24-bit true colour, 32 bits a pixel).
struct Capture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB, row by row
};

std::optional<Capture> capture(const Window& window, const fs::path& file) {
    if (runCommand("xwd -silent -id " + window.id + " -out '" + file.string() + "'").status != 0) return std::nullopt;
    auto data = readText(file);
    auto card = [&](size_t i) {
        auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 4 * i;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    if (data.size() < 100) return std::nullopt;
    std::uint32_t headerSize = card(0), width = card(4), height = card(5), byteOrder = card(7), bitsPerPixel = card(11),
                  bytesPerLine = card(12), colours = card(19);
    if (bitsPerPixel != 32 || card(14) != 0xFF0000 || card(15) != 0xFF00 || card(16) != 0xFF) return std::nullopt;
    size_t start = headerSize + size_t(colours) * 12;
    if (data.size() < start + size_t(bytesPerLine) * height) return std::nullopt;
    Capture c{int(width), int(height), {}};
    c.rgb.reserve(size_t(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<const unsigned char*>(data.data()) + start + size_t(y) * bytesPerLine;
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = row + 4 * x;
            std::uint32_t v = byteOrder == 0 ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
                                             : std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
            c.rgb.push_back(v & 0xFFFFFF);
        }
    }
    return c;
}

// The share of pixels unlike the background (the commonest colour) in each quarter of the
// height: text, symbols, dividers and buttons.
std::array<double, 4> drawnShare(const Capture& c) {
    std::map<std::uint32_t, size_t> counts;
    for (auto v : c.rgb) ++counts[v];
    std::uint32_t background = 0;
    size_t most = 0;
    for (auto& [v, n] : counts) {
        if (n > most) std::tie(background, most) = std::pair{v, n};
    }
    auto channel = [](std::uint32_t v, int shift) { return int(v >> shift & 0xFF); };
    std::array<double, 4> share{};
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            auto v = c.rgb[size_t(y) * size_t(c.width) + size_t(x)];
            int distance = 0;
            for (int shift : {0, 8, 16}) distance += std::abs(channel(v, shift) - channel(background, shift));
            if (distance > 96) share[size_t(std::min(3, 4 * y / c.height))] += 1;
        }
    }
    for (auto& s : share) s /= std::max(1.0, double(c.width) * c.height / 4);
    return share;
}

// Tall enough for the panel and drawn over all its height (a panel of texts is some 7% ink, an
// empty window none).
::testing::AssertionResult showsThePanel(const Window& w, const std::optional<Capture>& c) {
    if (w.height < 400) return ::testing::AssertionFailure() << "the window is " << w.width << " x " << w.height;
    if (!c) return ::testing::AssertionFailure() << "no capture of the window";
    if (c->width != w.width || c->height != w.height) return ::testing::AssertionFailure() << "capture size differs";
    auto share = drawnShare(*c);
    for (size_t q = 0; q < share.size(); ++q) {
        if (share[q] < 0.02) {
            return ::testing::AssertionFailure() << "quarter " << q + 1 << " of the window is " << share[q] * 100
                                                 << "% drawn";
        }
    }
    return ::testing::AssertionSuccess();
}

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
// The box at `b` is drawn without a tick: white all over.
bool untickedAt(const Capture& c, const Box& b) {
    if (b.right > c.width || b.bottom > c.height) return false;
    for (int y = b.top; y < b.bottom; ++y) {
        for (int x = b.left; x < b.right; ++x) {
            if (c.rgb[size_t(y) * size_t(c.width) + size_t(x)] != 0xFFFFFF) return false;
        }
    }
    return true;
}

class TrayAppDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        display = useTestDisplay("xvfb_tray_desktop");
        if (display.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(home.ok());
        port = freeTcpPort();
        // Test mode: the program listens on the loopback address, where the test phone connects.
        home.writeSettings({{"rendezvous", false}, {"allowLoopbackForTesting", true}, {"port", port}});
        fs::create_directories(home.dir() / "run");
        fs::permissions(home.dir() / "run", fs::perms::owner_all);
    }

    // The user's session: every folder in the test's own, the screen at `width` x `height`.
    std::vector<std::pair<std::string, std::string>> session() const {
        auto env = home.environment();
        env.insert(env.end(), {{"DISPLAY", display},
                               {"HOME", home.dir().string()},
                               {"XDG_RUNTIME_DIR", (home.dir() / "run").string()},
                               {"XDG_DATA_HOME", (home.dir() / "data").string()},
                               {"XDG_CACHE_HOME", (home.dir() / "cache").string()}});
        return env;
    }

    void startDesktop(int width, int height) {
        ASSERT_TRUE(setScreenMode(width, height));
        screenHeight = height;
        windowManager = std::make_unique<Child>(std::vector<std::string>{"openbox"}, session(), home.dir() / "openbox.out",
                                                home.dir() / "openbox.err");
        // Managing once its check window is there: the root's property alone may be left from
        // the window manager of an earlier test.
        ASSERT_TRUE(waitUntil([] {
            auto check = commandLine("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
            auto at = check.find("window id # ");
            if (at == std::string::npos) return false;
            auto id = check.substr(at + 12);
            return commandOutput("xprop -id " + id + " _NET_WM_NAME 2>/dev/null").find("\"Openbox\"") != std::string::npos;
        }, 10s)) << windowManager->errors();
    }
    void TearDown() override {
        if (!windowManager) return;
        windowManager->signal(SIGTERM);
        (void)windowManager->wait(5s);
    }

    std::unique_ptr<Child> startApp(std::string program = std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host-app") {
        auto env = session();
        env.insert(env.end(), {{"LUMETRA_TAILSCALE_DIRS", ""},
                               // No session bus: Qt takes the XEmbed tray, the one trayer hosts.
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.dir() / "no-bus").string()},
                               {"QT_QPA_PLATFORM", "xcb"}});
        return std::make_unique<Child>(std::vector<std::string>{program}, env, home.dir() / "app.out", home.dir() / "app.err");
    }

    // The panel's window as it first shows, and once it is drawn.
    Window firstPanel(Child& app) {
        std::optional<Window> w;
        EXPECT_TRUE(waitUntil([&] { return bool(w = panelWindow()); }, 15s))
            << app.errors() << commandOutput("xwininfo -root -tree");
        return w.value_or(Window{});
    }
    ::testing::AssertionResult becomesADrawnPanel(const Window& w, const std::string& name) {
        ::testing::AssertionResult result = ::testing::AssertionFailure();
        waitUntil([&] { return bool(result = showsThePanel(w, capture(w, home.dir() / (name + ".xwd")))); }, 10s, 200ms);
        return result;
    }
    // A phone's session adds the current connection, its statistics and an event line: the
    // window grows to hold them and stays drawn.
    void followsAPhoneConnecting(Child& app, const Window& before) {
        auto phone = startPhone(home.dir(), {"connect", "127.0.0.1:" + std::to_string(port), "--plain", "--seconds", "20"});
        ASSERT_TRUE(home.waitForLine("session started: ", 20s)) << phone->output() << phone->errors() << app.errors();
        std::optional<Window> grown;
        EXPECT_TRUE(waitUntil([&] {
            grown = panelWindow();
            return grown && grown->height > before.height;
        }, 15s)) << "still " << (grown ? grown->height : 0) << " high";
        ASSERT_TRUE(grown);
        EXPECT_TRUE(becomesADrawnPanel(*grown, "connected"));
        fitsTheScreen(*grown);
    }
    void fitsTheScreen(const Window& w) const {
        EXPECT_GE(w.y, 0);
        EXPECT_LE(w.y + w.height, screenHeight) << "the window runs off the screen";
    }

    std::string display;
    HostHome home;
    std::uint16_t port = 0;
    int screenHeight = 0;
    std::unique_ptr<Child> windowManager;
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
    auto downloads = home.dir() / "Downloads";
    fs::create_directories(downloads);
    fs::copy(fs::path(LUMETRA_BINARY_DIR) / "bundle/lumetra-host", downloads / "lumetra-host", fs::copy_options::recursive);
    auto app = startApp((downloads / "lumetra-host/bin/lumetra-host-app").string());
    std::string question;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream in(commandOutput("xdotool search --classname '^lumetra-host-app$' 2>/dev/null"));
        for (std::string id; in >> id;) {
            if (viewableWindow(id)) question = id;
        }
        return !question.empty();
    }, 20s)) << app->errors();
    commandOutput("xdotool windowfocus --sync " + question + " key Escape");  // 「暂不」
    ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->errors();
    auto first = firstPanel(*app);
    ASSERT_TRUE(becomesADrawnPanel(first, "not-installed"));
    EXPECT_FALSE(fs::exists(home.dir() / ".local/opt/lumetra-host"));
    auto before = capture(first, home.dir() / "before.xwd");
    ASSERT_TRUE(before);
    auto box = uncheckedBox(*before);
    ASSERT_TRUE(box) << "no unticked switch on the panel";

    auto defaults = home.config() / "app-defaults.json";
    auto clickTheSwitch = [&] {
        auto w = panelWindow();
        ASSERT_TRUE(w);
        commandOutput("xdotool mousemove " + std::to_string(w->x + box->centreX()) + " " + std::to_string(w->y + box->centreY()) +
                      " click 1");
    };
    auto shownUnticked = [&](const std::string& name) {
        auto w = panelWindow();
        auto c = w ? capture(*w, home.dir() / (name + ".xwd")) : std::nullopt;
        return c && untickedAt(*c, *box);
    };
    clickTheSwitch();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(defaults); }, 10s)) << "the click did not reach the switch";
    std::optional<Window> grown;
    EXPECT_TRUE(waitUntil([&] {
        grown = panelWindow();
        return grown && grown->height > first.height && shownUnticked("after");
    }, 10s, 200ms)) << "the switch shows on, or the panel says nothing: " << (grown ? grown->height : 0) << " high";
    EXPECT_NE(readText(defaults).find("\"launchAtLoginDisabled\": false"), std::string::npos) << readText(defaults);
    EXPECT_FALSE(fs::exists(home.dir() / "config/systemd/user/com.orbelvane.lumetra.host.service"));
    EXPECT_FALSE(fs::exists(home.dir() / "config/autostart/com.orbelvane.lumetra.host.desktop"));

    // The second try changes nothing else the panel shows: the tick still goes.
    fs::remove(defaults);
    clickTheSwitch();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(defaults); }, 10s)) << "the click did not reach the switch";
    EXPECT_TRUE(waitUntil([&] { return shownUnticked("again"); }, 10s, 200ms)) << "the switch shows on after the second try";
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shownUnticked("later"));
    auto now = panelWindow();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->height, grown ? grown->height : 0);
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
}

}  // namespace
}  // namespace lumetra::test
