// The RandR backend, the virtual display manager, the display list and the privacy screen on a
// real Xorg (dummy driver). xrandr and plain xcb calls are the independent observers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "LumetraHost/Displays/DisplayList.hpp"
#include "LumetraHost/Displays/PrivacyScreen.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"
#include "support/TestDisplay.hpp"
#include "support/VirtualDisplayWait.hpp"
#include "support/OpenDisplays.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const auto run = test::commandOutput;

// The crash child, once it said it is ready: its pid and its output (pid 0 when it said nothing else).
std::pair<pid_t, FILE*> startCrashChild() {
    int out[2];
    if (::pipe(out) != 0) return {0, nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(CRASH_CHILD, CRASH_CHILD, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    if (std::fgets(line, sizeof line, f) && std::string(line).rfind("ready", 0) == 0) return {pid, f};
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::fclose(f);
    return {0, nullptr};
}

// The screen as xrandr reports it: size, lit outputs with their geometry, the primary.
struct Observed {
    std::string screen;
    std::map<std::string, std::string> lit;
    std::string primary;
    bool operator==(const Observed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Observed& o) {
    os << o.screen << " primary=" << o.primary;
    for (auto& [k, v] : o.lit) os << " " << k << "=" << v;
    return os;
}

Observed observe() {
    Observed o;
    std::string text = run("xrandr 2>&1");
    std::smatch m;
    std::regex screen(R"(current (\d+) x (\d+))");
    if (std::regex_search(text, m, screen)) o.screen = m[1].str() + "x" + m[2].str();
    std::regex line(R"((\S+) (?:dis)?connected (primary )?(\d+x\d+\+\d+\+\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        o.lit[(*it)[1]] = (*it)[3];
        if ((*it)[2].matched) o.primary = (*it)[1];
    }
    return o;
}

const Observed kStart{"3200x1080", {{"DUMMY0", "1920x1080+0+0"}, {"DUMMY1", "1280x1024+1920+0"}}, "DUMMY0"};

void resetServer() {
    auto o = observe();
    std::string cmd = "xrandr";
    for (auto& [name, geo] : o.lit)
        if (name != "DUMMY0" && name != "DUMMY1") cmd += " --output " + name + " --off";
    cmd += " --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --gamma 1:1:1"
           " --output DUMMY1 --mode 1280x1024 --pos 1920x0 --gamma 1:1:1 --fb 3200x1080";
    run(cmd + " 2>&1");
}

// One CRTC's red ramp, read with plain xcb.
std::vector<uint16_t> redRamp(const std::string& output) {
    std::vector<uint16_t> out;
    xcb_connection_t* c = lumetra::connectX();
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    auto* outs = xcb_randr_get_screen_resources_current_outputs(res);
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res); ++i) {
        auto* oi = xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outs[i], 0), nullptr);
        std::string name(reinterpret_cast<char*>(xcb_randr_get_output_info_name(oi)),
                         xcb_randr_get_output_info_name_length(oi));
        if (name == output && oi->crtc) {
            auto* g = xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, oi->crtc), nullptr);
            auto* r = xcb_randr_get_crtc_gamma_red(g);
            out.assign(r, r + g->size);
            std::free(g);
        }
        std::free(oi);
    }
    std::free(res);
    xcb_disconnect(c);
    return out;
}
// A round trip, then the connection goes.
void syncAndClose(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

bool allZero(const std::vector<uint16_t>& v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](uint16_t x) { return x == 0; });
}

using test::openDisplays;

struct XorgDummy : ::testing::Test {
    DisplayList displays{openDisplays};
    std::optional<test::TempDir> state;
    std::string stateHome;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
        if (test::useTestDisplay("xorg_dummy_displays").empty()) GTEST_SKIP() << "no Xorg dummy server";
        state.emplace("lumetra-displays");
        stateHome = state->string();
        ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        if (observe() != kStart) resetServer();
        ASSERT_EQ(observe(), kStart);
    }
    void TearDown() override {
        if (stateHome.empty()) return;
        displayrestore::restoreOwn();
        auto o = observe();
        EXPECT_EQ(o, kStart) << "a test left the server changed";
        if (o != kStart) resetServer();
        state.reset();
    }
    std::string snapshot(const std::string& kind) {
        return stateHome + "/Lumetra/display-" + kind + "-_" + std::string(std::getenv("DISPLAY")).substr(1) + ".json";
    }
    // What a new session sees through its own connection.
    std::optional<DisplayInfo> find(uint32_t id) { return openDisplays()->find(id); }
};

}  // namespace

TEST_F(XorgDummy, ListsLitOutputsWithTheirRectangles) {
    auto d = openDisplays();
    ASSERT_TRUE(d);
    auto list = d->online();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].outputName, "DUMMY0");
    EXPECT_TRUE(list[0].primary);
    EXPECT_EQ(std::tie(list[0].x, list[0].y, list[0].widthPx, list[0].heightPx, list[0].scale),
              std::make_tuple(0, 0, 1920u, 1080u, 1u));
    EXPECT_EQ(list[1].outputName, "DUMMY1");
    EXPECT_EQ(std::tie(list[1].x, list[1].widthPx, list[1].heightPx), std::make_tuple(1920, 1280u, 1024u));
    EXPECT_EQ(d->mainDisplayID(), list[0].id);
    EXPECT_EQ(displays.captureDisplayID(), list[0].id);

    auto desc = displays.displayDescriptors();
    ASSERT_EQ(desc.size(), 2u);
    EXPECT_EQ(desc[0].name, "显示器 1");
    EXPECT_EQ(desc[1].name, "显示器 2");
    EXPECT_TRUE(desc[0].isMain);
    EXPECT_EQ(std::tie(desc[1].widthPt, desc[1].heightPt), std::make_tuple(1280u, 1024u));
}

// Sleep is the screen's DPMS level, forced with xset. The main display is made the second one so
// that "every display asleep" (the first online one) and "awake" (the main one) differ. A server
// without DPMS (the dummy driver has none) must count as awake.
TEST_F(XorgDummy, CaptureDisplayIsTheFirstOnlineOneWhileTheScreenSleeps) {
    run("xrandr --output DUMMY1 --primary 2>&1");
    auto list = openDisplays()->online();
    ASSERT_EQ(list.size(), 2u);
    ASSERT_TRUE(list[1].primary);

    xcb_connection_t* c = lumetra::connectX();
    const char name[] = "DPMS";
    auto* ext = xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr);
    bool hasDpms = ext && ext->present;
    std::free(ext);
    xcb_disconnect(c);

    if (hasDpms) {
        bool wasEnabled = run("xset q").find("DPMS is Enabled") != std::string::npos;
        run("xset dpms force off 2>&1");
        auto asleep = openDisplays()->online();
        EXPECT_TRUE(asleep.at(0).asleep && asleep.at(1).asleep);
        EXPECT_EQ(displays.captureDisplayID(), list[0].id);
        run("xset dpms force on 2>&1");
        if (!wasEnabled) run("xset -dpms 2>&1");
    } else {
        RecordProperty("dpms", "absent: the screen counts as awake");
        EXPECT_NE(run("xset dpms force off 2>&1").find("does not have extension"), std::string::npos);
        EXPECT_FALSE(openDisplays()->online().at(1).asleep);
    }
    EXPECT_EQ(displays.captureDisplayID(), list[1].id);
    run("xrandr --output DUMMY0 --primary 2>&1");
}

// A monitor's EDID name replaces the default name, and is kept while the display is away.
TEST_F(XorgDummy, ScreenNamesComeFromEdidAndOutliveTheDisplay) {
    std::vector<uint8_t> edid(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, edid.begin());
    const char name[] = "Studio 27\n   ";
    edid[54 + 3] = 0xFC;
    std::copy(name, name + 13, edid.begin() + 54 + 5);
    xcb_connection_t* c = lumetra::connectX();
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 4, "EDID"), nullptr);
    auto list = openDisplays()->online();
    ASSERT_EQ(list.size(), 2u);
    xcb_randr_change_output_property(c, list[1].id, atom->atom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE, 128,
                                     edid.data());
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // it has arrived

    auto desc = displays.displayDescriptors();
    ASSERT_EQ(desc.size(), 2u);
    EXPECT_EQ(desc[0].name, "显示器 1");
    EXPECT_EQ(desc[1].name, "Studio 27");

    // Unplugged, and back without its EDID (as a monitor that answers late).
    run("xrandr --output DUMMY1 --off");
    xcb_randr_delete_output_property(c, list[1].id, atom->atom);
    std::free(atom);
    syncAndClose(c);
    EXPECT_EQ(displays.displayDescriptors().size(), 1u);
    run("xrandr --output DUMMY1 --mode 1280x1024 --pos 1920x0");
    EXPECT_EQ(openDisplays()->find(list[1].id)->edidName, "");
    desc = displays.displayDescriptors();
    ASSERT_EQ(desc.size(), 2u);
    EXPECT_EQ(desc[1].id, list[1].id);
    EXPECT_EQ(desc[1].name, "Studio 27");
}

TEST_F(XorgDummy, SignatureFollowsModeSizesNotPositions) {
    auto before = displays.displaySignature();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[1] & 0xFFFFFFFFu, (1280u << 16) | 1024u);
    run("xrandr --output DUMMY1 --pos 1920x40");
    EXPECT_EQ(displays.displaySignature(), before);
    run("xrandr --output DUMMY1 --mode 1024x768 --pos 1920x0");
    auto resized = displays.displaySignature();
    EXPECT_NE(resized, before);
    EXPECT_EQ(resized[1] >> 32, before[1] >> 32);
    EXPECT_EQ(resized[1] & 0xFFFFFFFFu, (1024u << 16) | 768u);
    resetServer();
}

TEST_F(XorgDummy, VirtualDisplayIsAnOutputWithOurIdentityAndGoesAwayWithoutTrace) {
    auto vdm = VirtualDisplayManager::create(openDisplays);
    auto id = test::acquireAndWait(*vdm, "A", 400, 800);
    ASSERT_TRUE(id);
    displays.waitForPixelWidth(*id, 800, 1.5);
    auto o = observe();
    EXPECT_EQ(o.lit.size(), 3u);
    EXPECT_EQ(o.screen, "4000x1600");  // grown to the right of the others
    EXPECT_TRUE(fs::exists(snapshot("arrangement")));
    auto info = find(*id);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::tie(info->x, info->widthPx, info->heightPx), std::make_tuple(3200, 800u, 1600u));
    EXPECT_EQ(std::make_tuple(info->widthPt(), info->heightPt()), std::make_tuple(400u, 800u)) << "HiDPI: 2 px per pt";
    // Other software reads its EDID: vendor, product and name.
    EXPECT_EQ(info->vendor, virtualDisplayVendorID);
    EXPECT_EQ(info->product, 1);
    EXPECT_EQ(info->edidName, "Lumetra");
    // The display list never offers it and never captures it.
    auto online = displays.onlineDisplays();
    EXPECT_EQ(std::count(online.begin(), online.end(), *id), 0);
    EXPECT_NE(displays.captureDisplayID(), *id);
    EXPECT_EQ(displays.displaySignature().size(), 2u);

    // A new size keeps the ID; the screen follows.
    EXPECT_EQ(test::acquireAndWait(*vdm, "A", 300, 500), id);
    displays.waitForPixelWidth(*id, 600, 1.5);
    EXPECT_EQ(displays.displayPixelWidth(*id), 600u);
    EXPECT_EQ(observe().screen, "3800x1080");

    vdm->queue().sync([&] { vdm->release("A"); });
    EXPECT_EQ(observe(), kStart);
    EXPECT_FALSE(fs::exists(snapshot("arrangement")));
    EXPECT_EQ(run("xrandr --verbose | grep -c Lumetra-"), "0\n") << "our modes are gone";
    EXPECT_EQ(run("xrandr --prop | grep -c EDID"), "0\n");
}

TEST_F(XorgDummy, MirroringMovesThePhysicalDisplaysOntoTheVirtualOne) {
    auto vdm = VirtualDisplayManager::create(openDisplays);
    auto id = test::acquireAndWait(*vdm, "A", 960, 540);
    ASSERT_TRUE(id);
    ASSERT_TRUE(test::mirrorAndWait(*vdm, "A"));
    auto info = find(*id);
    ASSERT_TRUE(info);
    auto o = observe();
    EXPECT_EQ(o.lit["DUMMY0"], "1920x1080+" + std::to_string(info->x) + "+0");
    EXPECT_EQ(o.lit["DUMMY1"], "1280x1024+" + std::to_string(info->x) + "+0");
    EXPECT_NE(o.primary, "DUMMY0");
    vdm->queue().sync([&] { vdm->release("A"); });
    EXPECT_EQ(observe(), kStart);

    // A manager that goes away while holding a mirrored display puts everything back too.
    auto other = VirtualDisplayManager::create(openDisplays);
    ASSERT_TRUE(test::acquireAndWait(*other, "B", 500, 500));
    ASSERT_TRUE(test::mirrorAndWait(*other, "B"));
    EXPECT_NE(observe(), kStart);
    other.reset();
    EXPECT_EQ(observe(), kStart);
    EXPECT_FALSE(fs::exists(snapshot("arrangement")));
}

TEST_F(XorgDummy, BlackoutZeroesEveryRampAndRestoresTheUsersCalibration) {
    run("xrandr --output DUMMY0 --gamma 0.8:0.9:1.0");
    auto calibrated = redRamp("DUMMY0");
    auto plain = redRamp("DUMMY1");
    ASSERT_FALSE(calibrated.empty());
    ASSERT_NE(calibrated, plain);

    ManualClock clock;
    std::vector<std::string> lines;
    std::mutex lock;
    auto privacy = PrivacyScreen::create(openDisplays(), [this] { return displays.onlineDisplays(); }, clock);
    privacy->setLogSink([&](const std::string& l) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(l);
    });
    auto switchTo = [&](bool on) {
        std::promise<void> done;
        privacy->setEnabled(on, [&] { done.set_value(); });
        done.get_future().wait();
    };
    switchTo(true);
    switchTo(true);
    EXPECT_TRUE(allZero(redRamp("DUMMY0")));
    EXPECT_TRUE(allZero(redRamp("DUMMY1")));
    EXPECT_TRUE(fs::exists(snapshot("gamma")));

    // A display that comes online goes dark at the next tick.
    run("xrandr --output DUMMY2 --mode 1024x768 --right-of DUMMY1");
    EXPECT_FALSE(allZero(redRamp("DUMMY2")));
    clock.advance(1s);
    EXPECT_TRUE(allZero(redRamp("DUMMY2")));

    switchTo(false);
    switchTo(false);
    EXPECT_EQ(redRamp("DUMMY0"), calibrated);
    EXPECT_EQ(redRamp("DUMMY1"), plain);
    EXPECT_FALSE(fs::exists(snapshot("gamma")));
    std::vector<std::string> want{"privacy screen on", "privacy screen off"};
    EXPECT_EQ(lines, want);
    clock.advance(3s);  // no late tick after off
    EXPECT_EQ(redRamp("DUMMY0"), calibrated);
    resetServer();
}

TEST_F(XorgDummy, ThePrivacyScreenLeavesTheVirtualDisplayLit) {
    auto vdm = VirtualDisplayManager::create(openDisplays);
    auto id = test::acquireAndWait(*vdm, "A", 400, 300);
    ASSERT_TRUE(id);
    auto info = find(*id);
    ASSERT_TRUE(info);
    auto privacy = PrivacyScreen::create(openDisplays(), [this] { return displays.onlineDisplays(); });
    std::promise<void> done;
    privacy->setEnabled(true, [&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_TRUE(allZero(redRamp("DUMMY0")));
    EXPECT_FALSE(allZero(redRamp(info->outputName)));
    privacy.reset();
    vdm->queue().sync([&] { vdm->release("A"); });
}

// A host that dies keeps its changes on the server; what it saved puts them back.
TEST_F(XorgDummy, ChangesOfAKilledHostAreUndone) {
    struct Case {
        int signal;
        bool selfRestores;  // SIGTERM restores before dying; SIGKILL waits for the next start
        bool zombie;        // the next start comes before the dead host is reaped
    } cases[] = {{SIGKILL, false, false}, {SIGKILL, false, true}, {SIGTERM, true, false}};
    auto plain = redRamp("DUMMY0");
    for (auto& c : cases) {
        SCOPED_TRACE(c.signal);
        auto [pid, f] = startCrashChild();
        ASSERT_GT(pid, 0) << "child said nothing";
        EXPECT_TRUE(allZero(redRamp("DUMMY0")));
        EXPECT_NE(observe(), kStart);

        ::kill(pid, c.signal);
        int status = 0;
        if (c.zombie) {
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
            EXPECT_EQ(displayrestore::restoreAfterCrash(), 2) << "a zombie host was taken for a live one";
        }
        ::waitpid(pid, &status, 0);
        std::fclose(f);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
        if (c.selfRestores || c.zombie) {
            EXPECT_EQ(displayrestore::restoreAfterCrash(), 0);
        } else {
            EXPECT_TRUE(allZero(redRamp("DUMMY0"))) << "the server kept the blackout";
            EXPECT_NE(observe(), kStart) << "the server kept the enlarged desktop";
            EXPECT_EQ(displayrestore::restoreAfterCrash(), 2);  // arrangement and gamma
        }
        EXPECT_EQ(observe(), kStart);
        EXPECT_EQ(redRamp("DUMMY0"), plain);
        EXPECT_FALSE(fs::exists(snapshot("arrangement")));
        EXPECT_FALSE(fs::exists(snapshot("gamma")));
        if (observe() != kStart) resetServer();
    }
}

// A blackout over a dead host's blackout that was never undone saves the user's ramps, not the dark ones.
TEST_F(XorgDummy, APrivacyScreenOverAnUnrestoredBlackoutKeepsTheSavedRamps) {
    auto plain = redRamp("DUMMY0");
    auto [pid, f] = startCrashChild();
    ASSERT_GT(pid, 0) << "child said nothing";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::fclose(f);
    ASSERT_TRUE(allZero(redRamp("DUMMY0")));

    // No crash restore ran: the privacy screen starts on the dark server.
    auto privacy = PrivacyScreen::create(openDisplays(), [this] { return displays.onlineDisplays(); });
    auto switchTo = [&](bool on) {
        std::promise<void> done;
        privacy->setEnabled(on, [&] { done.set_value(); });
        done.get_future().wait();
    };
    switchTo(true);
    switchTo(false);
    EXPECT_EQ(redRamp("DUMMY0"), plain) << "the dead host's blackout was saved as the user's ramps";
    privacy.reset();
    displayrestore::restoreAfterCrash();  // the arrangement the child left
    if (observe() != kStart) resetServer();
}
