#pragma once
// The tray app on a desktop as a user has it, read back from the X server: windows by xwininfo,
// pixels by xwd, the work area and frames by xprop; and the fixture that starts a real window
// manager (openbox) and the real lumetra-host-app in a session of the test's own.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "e2e/HostProgram.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TestDisplay.hpp"

namespace lumetra::test {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;  // the client area, on the screen
};

inline std::optional<Window> viewableWindow(const std::string& id) {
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
inline std::optional<Window> panelWindow() {
    std::istringstream in(commandOutput("xdotool search --classname '^lumetra-host-app$' 2>/dev/null"));
    for (std::string id; in >> id;) {
        if (commandOutput("xwininfo -id " + id + " 2>/dev/null").find("\"Lumetra Host\"") == std::string::npos) continue;
        if (auto w = viewableWindow(id); w && w->width >= 300) return w;
    }
    return std::nullopt;
}

// The last mapped window of the program that a wait finds (a question, a dialog), its id.
inline std::string waitForAppWindow(std::chrono::milliseconds limit = 20s) {
    std::string found;
    waitUntil([&] {
        std::istringstream in(commandOutput("xdotool search --classname '^lumetra-host-app$' 2>/dev/null"));
        for (std::string id; in >> id;) {
            if (viewableWindow(id)) found = id;
        }
        return !found.empty();
    }, limit);
    return found;
}

// A window's pixels as xwd dumps them (24-bit true colour, 32 bits a pixel).
struct Capture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB, row by row
};

// `window` "root": the whole screen as shown, the windows inside it included.
inline std::optional<Capture> capture(const Window& window, const fs::path& file) {
    auto target = window.id == "root" ? std::string("-root") : "-id " + window.id;
    if (runCommand("xwd -silent " + target + " -out '" + file.string() + "'").status != 0) return std::nullopt;
    auto data = readText(file);
    auto card = [&](size_t i) {
        auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 4 * i;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    if (data.size() < 100) return std::nullopt;
    std::uint32_t headerSize = card(0), width = card(4), height = card(5), byteOrder = card(7), bitsPerPixel = card(11),
                  bytesPerLine = card(12), colours = card(19);
    // A window's dump has 4 bytes a pixel, the root's (with openbox running) may have 3.
    if ((bitsPerPixel != 32 && bitsPerPixel != 24) || card(14) != 0xFF0000 || card(15) != 0xFF00 || card(16) != 0xFF) {
        return std::nullopt;
    }
    size_t stride = bitsPerPixel / 8;
    size_t start = headerSize + size_t(colours) * 12;
    if (data.size() < start + size_t(bytesPerLine) * height) return std::nullopt;
    Capture c{int(width), int(height), {}};
    c.rgb.reserve(size_t(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<const unsigned char*>(data.data()) + start + size_t(y) * bytesPerLine;
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = row + stride * x;
            auto* q = byteOrder == 0 || stride == 3 ? p : p + 1;  // past the pad byte of a big-endian pixel
            std::uint32_t v = byteOrder == 0 ? std::uint32_t(q[0]) | std::uint32_t(q[1]) << 8 | std::uint32_t(q[2]) << 16
                                             : std::uint32_t(q[0]) << 16 | std::uint32_t(q[1]) << 8 | q[2];
            c.rgb.push_back(v & 0xFFFFFF);
        }
    }
    return c;
}

// The share of pixels unlike the background (the commonest colour) in each quarter of the
// height: text, symbols, dividers and buttons.
inline std::array<double, 4> drawnShare(const Capture& c) {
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
inline ::testing::AssertionResult showsThePanel(const Window& w, const std::optional<Capture>& c) {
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

class DesktopTest : public ::testing::Test {
protected:
    // With `display` set: the settings, in test mode with a port of the test's own.
    void prepareSession() {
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
        // The check window comes early in openbox's start: a window mapped from then until it
        // has taken over the windows already there is never managed. So it is ready once a
        // window of ours gets managed; while none is, another one comes every 3 s.
        auto probeWindows = [] { return commandOutput("xdotool search --classname '^lumetra-wm-probe$' 2>/dev/null"); };
        std::vector<std::unique_ptr<Child>> probes;
        bool managed = false;
        for (int probe = 0; probe < 7 && !managed; ++probe) {
            probes.push_back(std::make_unique<Child>(std::vector<std::string>{"xmessage", "-name", "lumetra-wm-probe", "probe"},
                                                     session(), home.dir() / "probe.out", home.dir() / "probe.err"));
            managed = waitUntil([&] {
                std::istringstream in(probeWindows());
                for (std::string id; in >> id;) {
                    if (commandOutput("xprop -id " + id + " WM_STATE 2>/dev/null").find("window state:") != std::string::npos) {
                        return true;
                    }
                }
                return false;
            }, 3s);
        }
        for (auto& p : probes) p->signal(SIGTERM);
        for (auto& p : probes) (void)p->wait(5s);
        ASSERT_TRUE(managed) << "openbox manages no window: " << windowManager->errors() << windowManager->output();
        ASSERT_TRUE(waitUntil([&] { return probeWindows().empty(); }, 5s));
    }
    // How the window manager ended, empty while it runs.
    std::string windowManagerEnd() {
        if (!windowManager) return "no window manager";
        auto status = windowManager->wait(0ms);
        if (!status) return {};
        return "openbox ended (wait status " + std::to_string(*status) + "): " + windowManager->errors();
    }
    void TearDown() override {
        if (!windowManager) return;
        if (auto end = windowManagerEnd(); !end.empty()) std::cerr << end << "\n";
        windowManager->signal(SIGTERM);
        (void)windowManager->wait(5s);
    }

    // A copy of the bundle in the user's Downloads, as before it is installed. Linked, not
    // copied, where it can be: the programs are large, the folder is all that counts.
    fs::path bundleInDownloads() const { return bundleAt(home.dir() / "Downloads" / "lumetra-host"); }
    // The bundle as the folder `at`; its program.
    fs::path bundleAt(const fs::path& at) const {
        fs::create_directories(at.parent_path());
        auto bundle = fs::path(LUMETRA_BINARY_DIR) / "bundle/lumetra-host";
        std::error_code linked;
        fs::copy(bundle, at, fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
        if (linked) {
            fs::remove_all(at);
            fs::copy(bundle, at, fs::copy_options::recursive);
        }
        return at / "bin/lumetra-host-app";
    }

    // `wrapper`: the command that runs the program (nohup), if any; `changes` replace variables
    // of the session.
    std::unique_ptr<Child> startApp(const std::string& name = "app", std::string program = {},
                                    std::vector<std::string> wrapper = {},
                                    const std::vector<std::pair<std::string, std::string>>& changes = {}) {
        if (program.empty()) program = std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host-app";
        auto env = appEnvironment();
        for (auto& change : changes) {
            std::erase_if(env, [&](auto& e) { return e.first == change.first; });
            env.push_back(change);
        }
        wrapper.push_back(program);
        return std::make_unique<Child>(wrapper, env, home.dir() / (name + ".out"), home.dir() / (name + ".err"));
    }
    // What the app runs with: the session, and the test's buses or none.
    std::vector<std::pair<std::string, std::string>> appEnvironment() const {
        auto env = session();
        env.insert(env.end(), {{"LUMETRA_TAILSCALE_DIRS", ""},
                               // No session bus unless the test runs one: only XEmbed trays then.
                               {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=" + (home.dir() / "no-bus").string() : bus},
                               {"QT_QPA_PLATFORM", "xcb"}});
        // The system bus: the test's stand-in for logind, else none (no machine's logind).
        env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", systemBus.empty() ? "unix:path=" + (home.dir() / "no-bus").string() : systemBus);
        return env;
    }

    // The panel's window as it first shows, and once it is drawn.
    Window firstPanel(Child& app) {
        std::optional<Window> w;
        EXPECT_TRUE(waitUntil([&] { return bool(w = panelWindow()); }, 15s))
            << app.errors() << commandOutput("xwininfo -root -tree");
        return w.value_or(Window{});
    }
    // The window's size is read again at each look: a status read that ends late adds a line,
    // and the panel follows its content.
    ::testing::AssertionResult becomesADrawnPanel(const Window& w, const std::string& name) {
        ::testing::AssertionResult result = ::testing::AssertionFailure() << "the window is gone";
        waitUntil([&] {
            auto now = viewableWindow(w.id);
            if (!now) return false;
            return bool(result = showsThePanel(*now, capture(*now, home.dir() / (name + ".xwd"))));
        }, 10s, 200ms);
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
    std::string bus;  // the session bus's address, when the test runs one
    std::string systemBus;  // the system bus's, when the test runs one
    HostHome home;
    std::uint16_t port = 0;
    int screenHeight = 0;
    std::unique_ptr<Child> windowManager;
};

}  // namespace lumetra::test
