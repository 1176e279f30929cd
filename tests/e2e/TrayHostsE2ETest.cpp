// The real lumetra-host-app in the tray hosts of real desktop panels, each test on an X server and
// (for D-Bus hosts) a session bus of its own, with openbox as the window manager: tint2 holds the
// icon over XEmbed, lxqt-panel as a StatusNotifierItem. What the user meets is read back from the
// X server: the icon's pixels on the bar, the panel's window, its frame and the work area.
#include <cmath>
#include <thread>

#include "e2e/Desktop.hpp"

namespace lumetra::test {
namespace {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

std::vector<long> cardinals(const std::string& command) {
    auto text = commandOutput(command);
    std::vector<long> out;
    auto at = text.find('=');
    if (at == std::string::npos) return out;
    std::istringstream in(text.substr(at + 1));
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::strtol(item.c_str(), nullptr, 10));
    return out;
}

Rect workArea() {
    auto v = cardinals("xprop -root _NET_WORKAREA 2>/dev/null");
    if (v.size() < 4) return {};
    return {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
}

// The window with what the window manager adds around it (left, right, top, bottom).
Rect withFrame(const Window& w) {
    auto v = cardinals("xprop -id " + w.id + " _NET_FRAME_EXTENTS 2>/dev/null");
    if (v.size() < 4) v = {0, 0, 0, 0};
    return {w.x - int(v[0]), w.y - int(v[2]), w.width + int(v[0] + v[1]), w.height + int(v[2] + v[3])};
}

bool overrideRedirect(const Window& w) {
    return commandOutput("xwininfo -id " + w.id + " 2>/dev/null").find("Override Redirect State: yes") != std::string::npos;
}

::testing::AssertionResult inside(const Rect& r, const Rect& area) {
    if (r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width && r.y + r.height <= area.y + area.height) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << r.width << "x" << r.height << "+" << r.x << "+" << r.y << " is not inside "
                                         << area.width << "x" << area.height << "+" << area.x << "+" << area.y;
}

std::optional<Window> windowNamed(const std::string& name) {
    std::istringstream in(commandOutput("xdotool search --name '^" + name + "$' 2>/dev/null"));
    for (std::string id; in >> id;) {
        if (auto w = viewableWindow(id)) return w;
    }
    return std::nullopt;
}

std::uint32_t pixel(const Capture& c, int x, int y) { return c.rgb[size_t(y) * size_t(c.width) + size_t(x)]; }

// WCAG's relative luminance and contrast ratio.
double luminance(std::uint32_t rgb) {
    double sum = 0;
    const double weight[] = {0.0722, 0.7152, 0.2126};  // blue, green, red
    for (int i = 0; i < 3; ++i) {
        double c = double(rgb >> (8 * i) & 0xFF) / 255;
        sum += weight[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}
double contrast(std::uint32_t a, std::uint32_t b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The box of the icon's dark shape (its glyph colour, give or take its edges) inside `bar`.
std::optional<Rect> iconOnBar(const Capture& screen, const Rect& bar) {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1, count = 0;
    for (int y = bar.y; y < std::min(screen.height, bar.y + bar.height); ++y) {
        for (int x = bar.x; x < std::min(screen.width, bar.x + bar.width); ++x) {
            auto v = pixel(screen, x, y);
            int r = int(v >> 16 & 0xFF), g = int(v >> 8 & 0xFF), b = int(v & 0xFF);
            if (std::abs(r - 0x28) > 8 || std::abs(g - 0x2c) > 8 || std::abs(b - 0x34) > 8) continue;
            ++count;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    }
    if (count < 6) return std::nullopt;
    return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// How much of the icon's `box` stands out by at least 3 : 1 from what it is seen against: the
// commonest colour of the box's edge (the bar itself, or the square a tray host paints behind
// an icon it cannot blend).
double visibleShare(const Capture& screen, const Rect& box) {
    std::map<std::uint32_t, int> edge;
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (y == box.y || x == box.x || y == box.y + box.height - 1 || x == box.x + box.width - 1) ++edge[pixel(screen, x, y)];
        }
    }
    auto behind = std::max_element(edge.begin(), edge.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    int visible = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) visible += contrast(pixel(screen, x, y), behind) >= 3.0;
    }
    return double(visible) / std::max(1, box.width * box.height);
}

std::string tint2Config(const char* colour) {
    return std::string("rounded = 0\nborder_width = 0\nbackground_color = ") + colour +
           " 100\nborder_color = #000000 0\n"
           "panel_items = S\npanel_position = bottom right horizontal\npanel_size = 100% 30\n"
           "panel_background_id = 1\nstrut_policy = follow_size\nsystray_padding = 4 2 4\n"
           "systray_icon_size = 24\nsystray_background_id = 0\n";
}

class TrayHosts : public DesktopTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        // An X server of the test's own: no tray selection, work area or window manager's
        // property carries over from another test.
        auto started = runCommand(std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver start xvfb '" +
                                  (home.dir() / "xserver").string() + "'");
        ASSERT_EQ(started.status, 0) << started.output;
        display = readText(home.dir() / "xserver" / "display");
        display.erase(display.find_last_not_of(" \n") + 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        prepareSession();
        startDesktop(1920, 1080);
    }
    void TearDown() override {
        hosts.clear();
        if (busDaemon) busDaemon->signal(SIGTERM);
        DesktopTest::TearDown();
        runCommand(std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver stop '" + (home.dir() / "xserver").string() + "'");
    }

    // A session bus of the test's own, as a desktop session has.
    void startBus() {
        auto socket = home.dir() / "bus";
        bus = "unix:path=" + socket.string();
        busDaemon = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                                     "--address=" + bus},
                                            session(), home.dir() / "bus.out", home.dir() / "bus.err");
        ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); }, 10s)) << busDaemon->errors();
    }
    std::vector<std::pair<std::string, std::string>> hostSession() const {
        auto env = session();
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=" + (home.dir() / "no-bus").string() : bus);
        env.emplace_back("QT_QPA_PLATFORM", "xcb");
        return env;
    }

    // tint2 with only its tray, a bar 30 px high along the bottom of the screen; its window.
    Window startTint2(const char* colour = "#000000") {
        auto rc = home.dir() / "tint2rc";
        std::ofstream(rc) << tint2Config(colour);
        hosts.push_back(std::make_unique<Child>(std::vector<std::string>{"tint2", "-c", rc.string()}, hostSession(),
                                                home.dir() / "tint2.out", home.dir() / "tint2.err"));
        std::optional<Window> bar;
        EXPECT_TRUE(waitUntil([&] { return bool(bar = windowNamed("tint2")); }, 20s))
            << hosts.back()->errors() << commandOutput("xwininfo -root -tree 2>&1 | grep -i tint2") << windowManagerEnd();
        return bar.value_or(Window{});
    }
    // lxqt-panel with only its StatusNotifierItem host, at the bottom; its window once the
    // watcher is on the bus.
    Window startLxqtPanel(const std::string& colour = "#000000") {
        auto dir = home.dir() / "config" / "lxqt";
        fs::create_directories(dir);
        std::ofstream(dir / "panel.conf") << "[General]\npanels=panel1\n[panel1]\nplugins=statusnotifier\nposition=Bottom\n"
                                             "background-color=" << colour << "\n[statusnotifier]\ntype=statusnotifier\n";
        hosts.push_back(std::make_unique<Child>(std::vector<std::string>{"lxqt-panel"}, hostSession(),
                                                home.dir() / "lxqt.out", home.dir() / "lxqt.err"));
        std::optional<Window> bar;
        EXPECT_TRUE(waitUntil([&] { return watcherOnBus() && bool(bar = windowNamed("LXQt Panel")); }, 10s))
            << hosts.back()->errors();
        return bar.value_or(Window{});
    }
    std::string busCall(const std::string& arguments) const {
        return commandOutput("DBUS_SESSION_BUS_ADDRESS='" + bus + "' dbus-send --session --print-reply " + arguments + " 2>&1");
    }
    bool watcherOnBus() const {
        return busCall("--dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                       "string:org.kde.StatusNotifierWatcher")
                   .find("boolean true") != std::string::npos;
    }
    bool itemRegistered(int pid) const {
        return busCall("--dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get "
                       "string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems")
                   .find("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-") != std::string::npos;
    }

    std::optional<Capture> screen(const std::string& name) { return capture(Window{"root"}, home.dir() / (name + ".xwd")); }
    // The icon's box on the bar, once it is drawn there.
    std::optional<Rect> iconShown(const Window& bar, std::chrono::milliseconds limit) {
        std::optional<Rect> icon;
        waitUntil([&] {
            auto shot = screen("bar");
            return shot && bool(icon = iconOnBar(*shot, {bar.x, bar.y, bar.width, bar.height}));
        }, limit, 100ms);
        return icon;
    }
    void clickAt(int x, int y) { commandOutput("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }
    std::optional<Window> panelOpens() {
        std::optional<Window> w;
        waitUntil([&] { return bool(w = panelWindow()); }, 10s);
        return w;
    }
    // Closes and stays closed (a click that closes it must not open it again).
    bool panelCloses() {
        if (!waitUntil([] { return !panelWindow(); }, 10s)) return false;
        std::this_thread::sleep_for(500ms);
        return !panelWindow();
    }

    // The panel the icon's click opens: the tray's popup (no frame, so no title bar, and no task
    // in the bar), next to the icon at the bottom of the screen, whole inside the work area.
    void opensAsTheTraysPopup(const Rect& icon, const char* what) {
        SCOPED_TRACE(what);
        clickAt(icon.centreX(), icon.centreY());
        auto panel = panelOpens();
        ASSERT_TRUE(panel) << commandOutput("xwininfo -root -tree");
        EXPECT_TRUE(overrideRedirect(*panel)) << "the panel is a managed window, with a frame and a task";
        EXPECT_TRUE(inside(withFrame(*panel), workArea()));
        EXPECT_LE(panel->y + panel->height, icon.y);
        EXPECT_LE(icon.y - (panel->y + panel->height), 40) << "the panel is far above the icon";
        EXPECT_GE(icon.centreX(), panel->x - 40);
        EXPECT_LE(icon.centreX(), panel->x + panel->width + 40) << "the panel is far from the icon";
    }

    // The tray host starts 1 s after the app, whose panel is a window meanwhile: the icon docks or
    // registers within 2 s of the host being there and shows on the bar, the window goes, and the
    // icon's click opens the popup, which closes on Escape, on the icon's second click and on a
    // click elsewhere. When the host goes the panel is a window again.
    void followsATrayHostThatComesLate(const std::function<Window()>& startHost, const std::function<bool(int)>& docked) {
        auto app = startApp();
        ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->errors();
        ASSERT_TRUE(panelOpens());
        std::this_thread::sleep_for(1s);
        auto bar = startHost();
        auto hostThere = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil([&] { return docked(app->pid()); }, 5s)) << app->output() << commandOutput("xwininfo -root -tree");
        EXPECT_LE(std::chrono::steady_clock::now() - hostThere, 2s) << "the icon took longer than 2 s to register";
        auto icon = iconShown(bar, 10s);
        ASSERT_TRUE(icon) << "no icon on the bar";
        EXPECT_TRUE(panelCloses()) << "the no-tray window stays";

        opensAsTheTraysPopup(*icon, "first click");
        commandOutput("xdotool key Escape");
        EXPECT_TRUE(panelCloses()) << "Escape left the panel open";
        opensAsTheTraysPopup(*icon, "after Escape");
        clickAt(icon->centreX(), icon->centreY());
        EXPECT_TRUE(panelCloses()) << "the second click left the panel open";
        opensAsTheTraysPopup(*icon, "third click");
        clickAt(workArea().width / 2, workArea().height / 3);
        EXPECT_TRUE(panelCloses()) << "a click elsewhere left the panel open";

        hosts.back()->signal(SIGTERM);
        EXPECT_EQ(hosts.back()->exitCode(10s), 0);
        auto window = panelOpens();
        ASSERT_TRUE(window) << "without its tray the app is out of reach";
        EXPECT_FALSE(overrideRedirect(*window)) << "the no-tray panel is an ordinary window";
        app->signal(SIGTERM);
        EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
    }

    std::unique_ptr<Child> busDaemon;
    std::vector<std::unique_ptr<Child>> hosts;
};

TEST_F(TrayHosts, AnXEmbedTrayThatStartsAfterTheAppGetsTheIcon) {
    followsATrayHostThatComesLate([&] { return startTint2(); },
                                  [&](int) {
                                      auto bar = windowNamed("tint2");
                                      return bar && commandOutput("xwininfo -tree -id " + bar->id).find("\"Lumetra Host\"") !=
                                                        std::string::npos;
                                  });
}

TEST_F(TrayHosts, AStatusNotifierHostThatStartsAfterTheAppGetsTheIcon) {
    startBus();
    followsATrayHostThatComesLate([&] { return startLxqtPanel(); }, [&](int pid) { return itemRegistered(pid); });
}

// With the bar at the bottom and the tray there first: the popup, whole inside the work area
// beside the icon, also once it grew for a phone's session and when it is opened again.
TEST_F(TrayHosts, ThePanelFromABottomBarStaysWholeInsideTheWorkArea) {
    auto bar = startTint2();
    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("tray icon shown", 20s)) << app->errors();
    auto icon = iconShown(bar, 10s);
    ASSERT_TRUE(icon) << "no icon on the bar";
    opensAsTheTraysPopup(*icon, "opened");
    auto first = panelWindow();
    ASSERT_TRUE(first);

    auto phone = startPhone(home.dir(), {"connect", "127.0.0.1:" + std::to_string(port), "--plain", "--seconds", "20"});
    ASSERT_TRUE(home.waitForLine("session started: ", 20s)) << phone->errors() << app->errors();
    std::optional<Window> grown;
    EXPECT_TRUE(waitUntil([&] { return (grown = panelWindow()) && grown->height > first->height; }, 15s));
    ASSERT_TRUE(grown);
    EXPECT_TRUE(waitUntil([&] { return (grown = panelWindow()) && inside(withFrame(*grown), workArea()); }, 5s))
        << inside(withFrame(*grown), workArea()).message();
    EXPECT_TRUE(becomesADrawnPanel(*grown, "grown"));

    commandOutput("xdotool key Escape");
    ASSERT_TRUE(panelCloses());
    opensAsTheTraysPopup(*icon, "opened again");
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
}

// No tray: the panel is an ordinary window with the window manager's frame. Closed, it leaves the
// app running out of sight; starting the program again (a copy that is not the installed one: a
// build's program, then the bundle's before it is installed) brings the panel back, and that
// copy ends, the build's within 4 s.
TEST_F(TrayHosts, TheNoTrayWindowClosedAndTheAppStartedAgainShowsThePanel) {
    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->errors();
    auto window = panelOpens();
    ASSERT_TRUE(window);
    EXPECT_FALSE(overrideRedirect(*window));
    EXPECT_TRUE(waitUntil([&] { return cardinals("xprop -id " + window->id + " _NET_FRAME_EXTENTS 2>/dev/null").size() == 4; }, 5s))
        << "no frame from the window manager";
    EXPECT_TRUE(waitUntil([&] { return inside(withFrame(*window), workArea()); }, 5s));
    commandOutput("xdotool windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(panelCloses()) << "the window manager could not close the panel";
    EXPECT_TRUE(app->running());

    auto again = startApp("again");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(again->exitCode(10s), 0) << again->errors();
    EXPECT_LE(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(again->output().find("no tray"), std::string::npos) << "the second copy ran beside the first";
    window = panelOpens();
    ASSERT_TRUE(window) << "the running copy did not show its panel";

    // The same from the bundle before it is installed, once its install question is declined.
    commandOutput("xdotool windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(panelCloses());
    auto bundledProgram = bundleInDownloads();
    auto env = session();
    env.insert(env.end(), {{"LUMETRA_TAILSCALE_DIRS", ""}, {"QT_QPA_PLATFORM", "xcb"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.dir() / "no-bus").string()}});
    Child bundled({bundledProgram.string()}, env, home.dir() / "bundled.out",
                  home.dir() / "bundled.err");
    std::optional<Window> question;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream in(commandOutput("xdotool search --classname '^lumetra-host-app$' 2>/dev/null"));
        for (std::string id; in >> id;) {
            if ((question = viewableWindow(id)) && question->width >= 100) return true;
        }
        return false;
    }, 20s)) << bundled.errors();
    commandOutput("xdotool windowactivate --sync " + question->id + " key Escape");
    EXPECT_EQ(bundled.exitCode(10s), 0) << bundled.errors();
    EXPECT_FALSE(fs::exists(home.dir() / ".local/opt/lumetra-host")) << "declined, yet installed";
    EXPECT_TRUE(panelOpens()) << "the running copy did not show its panel for the bundle's copy";
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
}

// The icon in both its states (ready, a phone's session) on a black and on a white bar, as the tray
// host blends it (lxqt-panel draws the item's pixels itself): a good part of the icon's box stands
// out from the bar by 3 : 1 or more. The app runs on while the bar is replaced, so the icon also
// comes back to a restarted tray.
TEST_F(TrayHosts, TheIconShowsOnADarkAndALightBar) {
    startBus();
    std::unique_ptr<Child> app;
    for (auto colour : {"#000000", "#ffffff"}) {
        SCOPED_TRACE(colour);
        hosts.clear();
        auto bar = startLxqtPanel(colour);
        if (!app) app = startApp();
        // The glyph's box with its halo; measured once the icon settled.
        auto iconBox = [&](const std::string& name) -> std::optional<std::pair<Capture, Rect>> {
            std::this_thread::sleep_for(300ms);
            auto shot = screen(name);
            if (!shot) return std::nullopt;
            auto glyph = iconOnBar(*shot, {bar.x, bar.y, bar.width, bar.height});
            if (!glyph) return std::nullopt;
            return std::pair{*shot, Rect{glyph->x - 2, glyph->y - 2, glyph->width + 4, glyph->height + 4}};
        };
        ASSERT_TRUE(iconShown(bar, 20s)) << app->errors();
        auto ready = iconBox("ready");
        ASSERT_TRUE(ready);
        EXPECT_GE(visibleShare(ready->first, ready->second), 0.1) << "ready";

        auto phone = startPhone(home.dir(), {"connect", "127.0.0.1:" + std::to_string(port), "--plain", "--seconds", "6"});
        ASSERT_TRUE(home.waitForLine("session started: ", 20s)) << phone->errors() << app->errors();
        std::optional<Rect> changed;
        ASSERT_TRUE(waitUntil([&] {
            changed = iconShown(bar, 1s);
            return changed && (changed->width != ready->second.width - 4 || changed->height != ready->second.height - 4);
        }, 5s)) << "the icon did not change for the session";
        auto session = iconBox("session");
        ASSERT_TRUE(session);
        EXPECT_GE(visibleShare(session->first, session->second), 0.1) << "session";
        EXPECT_EQ(phone->exitCode(20s), 0);
        ASSERT_TRUE(home.waitForLine("session ended", 20s));
    }
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
}

}  // namespace
}  // namespace lumetra::test
