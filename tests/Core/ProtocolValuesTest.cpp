#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LumetraCore/ProtocolValues.hpp"

using namespace lumetra;

TEST(DisplaySettings, VirtualDisplayPoints) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint32_t widthPx, heightPx;
        float scale, density;
        std::int64_t width, height;
    } cases[] = {
        {1179, 2556, 3, 1.25f, 800, 1734},
        {2556, 1179, 3, 1.25f, 1300, 600},
        {2732, 2048, 2, 1.25f, 1708, 1280},
        {2732, 2048, 2, 1, 1366, 1024},
        {1000, 700, 0.5f, 1, 1000, 700},  // a scale below 1 counts as 1
        {0, 100, 2, 1, 800, 600},
        {100, 0, 2, 1, 800, 600},
        {1179, 2556, 3, 0, 800, 600},
        {1179, 2556, 3, -1, 800, 600},
        {1179, 2556, nan, 1, 800, 600},
        {1179, 2556, 3, nan, 800, 600},
        {1179, 2556, 3, inf, 800, 600},
        {4000000000u, 4000000000u, 1, 1e30f, 800, 600},  // no display that large
        {3001, 2001, 1, 1, 3000, 2000},                   // odd sizes made even
    };
    for (const auto& c : cases) {
        const DisplaySettings settings{DisplayMode::followPhone, c.density, 0};
        const auto points = settings.virtualDisplayPoints({c.widthPx, c.heightPx, c.scale});
        EXPECT_EQ(points, (DisplaySettings::Points{c.width, c.height}))
            << c.widthPx << "x" << c.heightPx << " scale " << c.scale << " density " << c.density;
    }
    EXPECT_EQ(DisplaySettings::defaults(), (DisplaySettings{DisplayMode::followPhone, 1.25f, 0}));
}

TEST(ProtocolValues, RawValues) {
    EXPECT_EQ(fromRawValue<VideoCodec>(0), std::nullopt);
    EXPECT_EQ(fromRawValue<VideoCodec>(1), VideoCodec::h264);
    EXPECT_EQ(fromRawValue<VideoCodec>(2), VideoCodec::hevc);
    EXPECT_EQ(fromRawValue<VideoCodec>(3), std::nullopt);
    EXPECT_EQ(fromRawValue<MouseButton>(2), MouseButton::middle);
    EXPECT_EQ(fromRawValue<MouseButton>(3), std::nullopt);
    EXPECT_EQ(fromRawValue<ScrollPhase>(4), ScrollPhase::cancelled);
    EXPECT_EQ(fromRawValue<MomentumPhase>(4), std::nullopt);
    EXPECT_EQ(fromRawValue<DisplayMode>(1), DisplayMode::followPhone);
    EXPECT_EQ(fromRawValue<DisplayMode>(2), std::nullopt);
    EXPECT_EQ(fromRawValue<ErrorCode>(0), std::nullopt);
    EXPECT_EQ(fromRawValue<ErrorCode>(6), ErrorCode::idleTimeout);
    EXPECT_EQ(fromRawValue<ErrorCode>(7), std::nullopt);
}

TEST(ProtocolValues, BitSets) {
    const ClientCapabilities all(4294967295u);
    EXPECT_TRUE(all.contains(ClientCapabilities::hevc));
    EXPECT_TRUE(all.contains(ClientCapabilities::localCursor | ClientCapabilities::productionPush));
    EXPECT_EQ((all - ClientCapabilities::hevc).rawValue, 4294967294u);

    KeyModifiers mods = KeyModifiers::shift | KeyModifiers::command;
    EXPECT_EQ(mods.rawValue, 9);
    EXPECT_FALSE(mods.contains(KeyModifiers::shift | KeyModifiers::option));
    EXPECT_EQ(mods & KeyModifiers::command, KeyModifiers::command);
    mods -= KeyModifiers::shift | KeyModifiers::command;
    EXPECT_TRUE(mods.isEmpty());
    EXPECT_EQ(KeyModifiers::function.rawValue, 32);
    EXPECT_EQ(SessionOptions::lockOnEnd.rawValue, 2u);
}
