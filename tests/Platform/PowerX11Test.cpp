#include <gtest/gtest.h>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Platform/Power/Power.hpp"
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

// Without logind the display assertion still holds the X screen saver off, and only while it lives.
TEST(PowerX11, DisplayAssertionSuspendsTheScreenSaver) {
    if (lumetra::test::useTestDisplay("xvfb_power").empty()) GTEST_SKIP() << "no test X server";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A one-second screen saver on this private server.
    xcb_set_screen_saver(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    {
        auto assertion = power::createAssertion(power::AssertionKind::preventUserIdleDisplaySleep, "Lumetra remote session");
        ASSERT_TRUE(assertion.ok()) << assertion.error().text;
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(screenSaverState(c, root), XCB_SCREENSAVER_STATE_OFF);
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(screenSaverState(c, root), XCB_SCREENSAVER_STATE_ON);

    power::declareUserActivity("Lumetra session started");
    EXPECT_EQ(screenSaverState(c, root), XCB_SCREENSAVER_STATE_OFF);

    auto system = power::createAssertion(power::AssertionKind::preventUserIdleSystemSleep, "x");
    EXPECT_FALSE(system.ok());  // needs logind, which this test has not
    xcb_disconnect(c);
}
