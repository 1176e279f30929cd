#include <gtest/gtest.h>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Power/Power.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/TestDisplay.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {
uint8_t screenSaverState(xcb_connection_t* c, xcb_window_t root) {
    auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
    uint8_t state = info ? info->state : 0xFF;
    std::free(info);
    return state;
}
}  // namespace

// Without logind the display assertion still holds the X screen saver off, and only while it
// lives. Two assertions share the application's one connection: dropping one leaves the other's
// suspension in place.
TEST(PowerX11, DisplayAssertionSuspendsTheScreenSaver) {
    if (lumetra::test::useTestDisplay("xvfb_power").empty()) GTEST_SKIP() << "no test X server";
    auto observer = SharedXDisplay::openPrivate();
    ASSERT_TRUE(observer);
    xcb_connection_t* c = observer->connection();
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A one-second screen saver on this private server.
    xcb_set_screen_saver(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    ASSERT_TRUE(observer->sync());

    auto app = SharedXDisplay::open();
    ASSERT_TRUE(app);
    // The power lines logged, from whichever thread logs them.
    struct PowerLines {
        Mutex lock;
        std::vector<std::string> lines LUMETRA_GUARDED_BY(lock);
    } logged;
    Logger::setSinkForTesting([&](const LogRecord& r) {
        LockGuard guard(logged.lock);
        if (r.category == "power") logged.lines.emplace_back(r.message);
    });
    struct SinkReset {
        ~SinkReset() { Logger::setSinkForTesting({}); }
    } resetSink;
    {
        auto session = power::createAssertion(power::AssertionKind::preventUserIdleDisplaySleep,
                                              "Lumetra remote session", app.get());
        ASSERT_TRUE(session.ok()) << session.error().text;
        {
            LockGuard guard(logged.lock);
            ASSERT_FALSE(logged.lines.empty());
            EXPECT_TRUE(logged.lines[0].starts_with("display kept awake for \"Lumetra remote session\" by the X screen "
                                                    "saver only, without the logind inhibitor lock: "))
                << logged.lines[0];
        }
        {
            auto other = power::createAssertion(power::AssertionKind::preventUserIdleDisplaySleep,
                                                "Lumetra remote session", app.get());
            ASSERT_TRUE(other.ok()) << other.error().text;
        }
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(screenSaverState(c, root), XCB_SCREENSAVER_STATE_OFF);
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(screenSaverState(c, root), XCB_SCREENSAVER_STATE_ON);

    power::declareUserActivity("Lumetra session started", app.get());
    EXPECT_EQ(screenSaverState(c, root), XCB_SCREENSAVER_STATE_OFF);

    auto system = power::createAssertion(power::AssertionKind::preventUserIdleSystemSleep, "x", app.get());
    EXPECT_FALSE(system.ok());  // needs logind, which this test has not
}
