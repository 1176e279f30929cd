// Where no free output exists (Xvfb has one), the virtual display is a RandR monitor on a
// grown screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "LumetraHost/Displays/DisplayList.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"
#include "support/TestDisplay.hpp"
#include "support/VirtualDisplayWait.hpp"
#include "support/OpenDisplays.hpp"

using namespace lumetra;

namespace {

const auto run = test::commandOutput;

using test::openDisplays;

}  // namespace

TEST(DisplaysXvfb, VirtualDisplayIsAMonitorOnAGrownScreen) {
    if (test::useTestDisplay("xvfb_displays_monitor").empty()) GTEST_SKIP() << "no Xvfb";
    test::TempDir state("lumetra-monitor");
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    // Xvfb starts at its largest size; a smaller mode leaves room to grow into.
    run("xrandr --newmode lumetra-test-1920 173.00 1920 2048 2248 2576 1080 1083 1088 1120 2>&1;"
        "xrandr --addmode screen lumetra-test-1920 2>&1; xrandr --output screen --mode lumetra-test-1920 --fb 1920x1080");
    ASSERT_NE(run("xrandr").find("current 1920 x 1080"), std::string::npos);

    auto vdm = VirtualDisplayManager::create(openDisplays);
    auto id = test::acquireAndWait(*vdm, "A", 600, 400);
    ASSERT_TRUE(id);
    EXPECT_NE(run("xrandr").find("current 3120 x 1080"), std::string::npos) << run("xrandr");
    EXPECT_NE(run("xrandr --listmonitors").find("Lumetra 1200/"), std::string::npos) << run("xrandr --listmonitors");
    auto info = openDisplays()->find(*id);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::make_tuple(info->x, info->widthPt(), info->heightPt(), info->vendor),
              std::make_tuple(1920, 600u, 400u, virtualDisplayVendorID));
    auto online = DisplayList(openDisplays).onlineDisplays();
    EXPECT_EQ(online.size(), 1u);
    EXPECT_NE(online.at(0), *id);

    EXPECT_EQ(test::acquireAndWait(*vdm, "A", 300, 200), id);
    EXPECT_NE(run("xrandr").find("current 2520 x 1080"), std::string::npos) << run("xrandr; xrandr --listmonitors");

    vdm->queue().sync([&] { vdm->release("A"); });
    EXPECT_NE(run("xrandr").find("current 1920 x 1080"), std::string::npos) << run("xrandr");
    EXPECT_EQ(run("xrandr --listmonitors").find("Lumetra"), std::string::npos);
    EXPECT_EQ(displayrestore::restoreAfterCrash(), 0);
}
