#include <gtest/gtest.h>

#include "LumetraCore/BitrateController.hpp"
#include "LumetraCore/CaptureScaler.hpp"

using namespace lumetra;

TEST(BitrateController, StartIsClamped) {
    EXPECT_EQ(BitrateController(1'500'000, 8'000'000, 10'000'000).bitrate(), 8'000'000);
    EXPECT_EQ(BitrateController(1'500'000, 8'000'000, 1'000'000).bitrate(), 1'500'000);
    EXPECT_EQ(BitrateController(5'000'000, 2'000'000, 3'000'000).bitrate(), 2'000'000);  // the maximum wins
}

// Each step: a report and what it must return, with the baseline afterwards.
TEST(BitrateController, ReportSequences) {
    struct Step {
        double rtt;
        int dropped;
        std::optional<std::int64_t> result;
        double baseline;
        double selfQueued = 0;  // delay the sender caused itself (a key frame)
    };
    struct Case {
        const char* note;
        std::int64_t start;
        std::vector<Step> steps;
    };
    // Bounds of the host's defaults: 1.5 Mbit/s floor, 12 Mbit/s cap.
    const Case cases[] = {
        {"calm at the cap stays put", 12'000'000, {{30, 0, {}, 30}, {30, 0, {}, 30}, {30, 0, {}, 30}}},
        {"congestion backs off twice", 12'000'000,
         {{30, 0, {}, 30}, {30, 0, {}, 30}, {30, 0, {}, 30}, {80, 0, 8'400'000, 31}, {80, 0, 5'880'000, 31.98}}},
        {"a drop decreases at a low round trip", 12'000'000, {{10, 0, {}, 10}, {5, 1, 8'400'000, 5}}},
        {"three calm reports raise", 4'000'000, {{30, 0, {}, 30}, {30, 0, {}, 30}, {30, 0, 4'600'000, 30}}},
        {"the raise is capped at the maximum", 11'000'000, {{30, 0, {}, 30}, {30, 0, {}, 30}, {30, 0, 12'000'000, 30}}},
        // 70 ms after a 30 ms baseline: baseline 30.8, excess 39.2, not above 40 and not calm.
        {"below the congestion delay is not congestion", 4'000'000, {{30, 0, {}, 30}, {70, 0, {}, 30.8}}},
        // A lower report moves the baseline down at once: excess 0, calm.
        {"the baseline falls at once", 4'000'000,
         {{50, 0, {}, 50}, {20, 0, {}, 20}, {20, 0, 4'600'000, 20}}},
        // An uncalm report (excess at or above 15) restarts the calm count.
        {"not calm restarts the count", 4'000'000,
         {{30, 0, {}, 30}, {30, 0, {}, 30}, {46, 0, {}, 30.32}, {30, 0, {}, 30}, {30, 0, {}, 30}, {30, 0, 4'600'000, 30}}},
        {"a decrease at the floor returns nothing", 1'500'000, {{30, 2, {}, 30}}},
        {"the floor holds", 2'000'000, {{30, 1, 1'500'000, 30}, {30, 1, {}, 30}}},
        // 80 ms after 30: excess 49, of which a key frame's own 45 ms: 4 ms left, a calm report.
        {"a key frame's own queueing is no congestion", 4'000'000,
         {{30, 0, {}, 30}, {30, 0, {}, 30}, {80, 0, 4'600'000, 31, 45}}},
        {"delay beyond the key frame's is", 12'000'000, {{30, 0, {}, 30}, {130, 0, 8'400'000, 32, 50}}},
        {"drops count whatever was queued", 12'000'000, {{30, 0, {}, 30}, {30, 1, 8'400'000, 30, 500}}},
    };
    for (const auto& c : cases) {
        BitrateController controller(1'500'000, 12'000'000, c.start);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(controller.update(s.rtt, s.dropped, s.selfQueued), s.result) << c.note << ", report " << i;
            EXPECT_NEAR(*controller.baselineRTT(), s.baseline, 1e-9) << c.note << ", report " << i;
        }
    }
}

// A steady round trip gives an excess of exactly 0, so moving the delays around 0 checks the
// comparisons: an excess equal to the congestion delay is no congestion, one equal to the calm
// delay is not calm.
TEST(BitrateController, ThresholdsAreExact) {
    struct Case {
        double congestionDelay, calmDelay;
        std::optional<std::int64_t> first, third;
    };
    const Case cases[] = {
        {0, 0, std::nullopt, std::nullopt},
        {0, 0.5, std::nullopt, 4'600'000},
        {-0.5, 0, 2'800'000, 1'500'000},
    };
    for (const auto& c : cases) {
        BitrateController controller(1'500'000, 12'000'000, 4'000'000);
        controller.congestionDelay = c.congestionDelay;
        controller.calmDelay = c.calmDelay;
        EXPECT_EQ(controller.update(30, 0), c.first) << c.congestionDelay << " " << c.calmDelay;
        controller.update(30, 0);
        EXPECT_EQ(controller.update(30, 0), c.third) << c.congestionDelay << " " << c.calmDelay;
    }
}

TEST(CaptureScaler, StepsDownAfterThreeLowReports) {
    CaptureScaler scaler;
    // 867,008 pixels at 500 kbit/s: 0.0192 bits per pixel at full size.
    EXPECT_EQ(scaler.update(500'000, 867'008), std::nullopt);
    EXPECT_EQ(scaler.update(500'000, 867'008), std::nullopt);
    EXPECT_EQ(scaler.update(500'000, 867'008), 0.75);
    // At 0.75 the same rate gives 0.0342 (not low) and 0.0192 at 1.0 (not high).
    for (int i = 0; i < 20; ++i) EXPECT_EQ(scaler.update(500'000, 867'008), std::nullopt);
    EXPECT_EQ(scaler.scale(), 0.75);
}

TEST(CaptureScaler, StepsUpAfterEightHighReportsInARow) {
    CaptureScaler scaler;
    for (int i = 0; i < 6; ++i) scaler.update(100'000, 867'008);  // down to 0.5
    ASSERT_EQ(scaler.scale(), 0.5);
    // 2 Mbit/s gives 0.1367 bits per pixel at 0.75: high; 600 kbit/s gives 0.041: not high.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(scaler.update(2'000'000, 867'008), std::nullopt);
    EXPECT_EQ(scaler.update(600'000, 867'008), std::nullopt);  // restarts the count
    for (int i = 0; i < 7; ++i) EXPECT_EQ(scaler.update(2'000'000, 867'008), std::nullopt);
    EXPECT_EQ(scaler.update(2'000'000, 867'008), 0.75);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(scaler.update(2'000'000, 867'008), std::nullopt);
    EXPECT_EQ(scaler.update(2'000'000, 867'008), 1.0);
    // At full size nothing is larger and nothing is low.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(scaler.update(2'000'000, 867'008), std::nullopt);
}

TEST(CaptureScaler, NoPixelsChangeNothing) {
    CaptureScaler scaler;
    scaler.update(500'000, 867'008);
    scaler.update(500'000, 867'008);
    EXPECT_EQ(scaler.update(500'000, 0), std::nullopt);   // the two low reports still count
    EXPECT_EQ(scaler.update(500'000, -5), std::nullopt);
    EXPECT_EQ(scaler.update(500'000, 867'008), 0.75);
}

TEST(CaptureScaler, TheSmallestScaleNeverStepsDown) {
    CaptureScaler scaler;
    for (int i = 0; i < 30; ++i) scaler.update(1, 867'008);
    EXPECT_EQ(scaler.scale(), 0.5);
}
