#include <gtest/gtest.h>

#include <cmath>

#include "LumetraCore/ClickCounter.hpp"
#include "LumetraCore/CursorPredictor.hpp"
#include "LumetraCore/MomentumScroller.hpp"
#include "LumetraCore/PointerAcceleration.hpp"

using namespace lumetra;
using Point = CursorPredictor::Point;

namespace {
void expectNear(std::optional<Point> p, double x, double y) {
    ASSERT_TRUE(p.has_value());
    EXPECT_NEAR(p->x, x, 1e-12);
    EXPECT_NEAR(p->y, y, 1e-12);
}
}  // namespace

TEST(CursorPredictor, ReplaysPendingMovesOnTheReport) {
    CursorPredictor predictor({1000, 500});
    EXPECT_EQ(predictor.position(), std::nullopt);
    predictor.applyLocalMove(100, -50);  // pending, but nothing confirmed yet
    EXPECT_EQ(predictor.position(), std::nullopt);
    predictor.applyHostReport(0.5, 0.5, 0);
    expectNear(predictor.position(), 0.6, 0.4);
    predictor.applyHostReport(0.6, 0.4, 1);  // the move arrived
    EXPECT_TRUE(predictor.pending().empty());
    expectNear(predictor.position(), 0.6, 0.4);
    // A new display size recomputes with the pending moves.
    predictor.applyLocalMove(100, 0);
    predictor.setDisplaySizePt({2000, 500});
    expectNear(predictor.position(), 0.65, 0.4);
    // A side of 0 leaves the pending moves out.
    predictor.setDisplaySizePt({0, 500});
    expectNear(predictor.position(), 0.6, 0.4);
}

TEST(CursorPredictor, ClampsAfterEveryMove) {
    CursorPredictor predictor({1000, 500});
    predictor.applyHostReport(0.999, 0.5, 0);
    predictor.applyLocalMove(10, 0);
    expectNear(predictor.position(), 0.999, 0.5);  // held at (1000 - 1) / 1000
    predictor.applyLocalMove(-10, 0);
    expectNear(predictor.position(), 0.989, 0.5);
    predictor.applyLocalMove(-5000, -5000);
    EXPECT_EQ(predictor.position(), (Point{0, 0}));
    EXPECT_FALSE(std::signbit(predictor.position()->x));
    // The reported position itself is not clamped.
    predictor.applyHostReport(1.5, -0.5, 3);
    EXPECT_EQ(predictor.position(), (Point{1.5, -0.5}));
}

TEST(CursorPredictor, KeepsTheNewestMoves) {
    CursorPredictor predictor({1000, 1000});
    for (int i = 0; i < 1025; ++i) predictor.applyLocalMove(1, 0);
    ASSERT_EQ(predictor.pending().size(), CursorPredictor::maxPending);
    EXPECT_EQ(predictor.pending().front().index, 2u);
    EXPECT_EQ(predictor.pending().back().index, 1025u);
}

TEST(CursorPredictor, AppliedAcrossTheWrap) {
    struct Case {
        std::uint32_t index, applied;
        bool isApplied;
    };
    const Case cases[] = {
        {5, 5, true},
        {4, 5, true},
        {6, 5, false},
        {0, 4294967295u, false},           // the move after the wrap is still pending
        {4294967295u, 0, true},
        {4294967295u, 4294967294u, false},
        {0x7FFFFFFFu, 0, false},           // the far edge of the window
        {0x80000000u, 0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(CursorPredictor::isApplied(c.index, c.applied), c.isApplied) << c.index << " " << c.applied;

    CursorPredictor predictor({1000, 1000});
    for (int i = 0; i < 3; ++i) predictor.applyLocalMove(10, 0);
    predictor.applyHostReport(0.5, 0.5, 1000);  // past all of them
    EXPECT_TRUE(predictor.pending().empty());
    for (int i = 0; i < 3; ++i) predictor.applyLocalMove(10, 0);  // indices 4, 5, 6
    predictor.applyHostReport(0.5, 0.5, 2);                       // older than all pending: none removed
    EXPECT_EQ(predictor.pending().size(), 3u);
    predictor.applyHostReport(0.5, 0.5, 5);
    ASSERT_EQ(predictor.pending().size(), 1u);
    EXPECT_EQ(predictor.pending().front().index, 6u);
    expectNear(predictor.position(), 0.51, 0.5);
}

TEST(PointerAcceleration, GainRampsWithSpeed) {
    const PointerAcceleration acceleration{1.5, 0.8};
    struct Case {
        double dx, dy, dt, gain;
    };
    const Case cases[] = {
        {1, 0, 1.0 / 60, 1.5},                     // 60 pt/s: no gain
        {100, 0, 1.0, 1.5},                        // 100 pt/s: the ramp starts
        {1500, 0, 1.0, 1.5 * (1 + 1.6)},           // full gain
        {30, 40, 0.01, 1.5 * (1 + 1.6)},           // 5,000 pt/s
        {800, 0, 1.0, 1.5 * (1 + 1.6 * 0.5)},      // the middle of the smoothstep
        {100.0 / 240, 0, 0, 1.5},                  // dt 0 counts as 1/240 s: 100 pt/s
        {1, 0, 0.001, 1.5 * (1 + 1.6 * 0.028)},    // 1 ms too: 240 pt/s, t = 0.1
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto [x, y] = acceleration.hostDelta(c.dx, c.dy, c.dt);
        EXPECT_NEAR(x, c.dx * c.gain, 1e-9) << i;
        EXPECT_NEAR(y, c.dy * c.gain, 1e-9) << i;
    }
    EXPECT_EQ(acceleration.hostDelta(0, 0, 0.1), (std::pair<double, double>{0, 0}));
}

TEST(ClickCounter, CountsRepeatedPresses) {
    struct Press {
        double time, x, y;
        int count;
    };
    const std::vector<Press> presses{
        {0.0, 10, 10, 1}, {0.25, 10, 10, 2}, {0.5, 10, 10, 3}, {0.75, 10, 10, 3},  // stays at 3
        {1.125, 10, 10, 1},                                                       // a pause of 0.375 s
        {1.375, 13, 14, 2},                                                       // 0.25 s and 5 points: both at the limit
        {1.5, 20, 14, 1},                                                         // 7 points away
    };
    ClickCounter counter(0.25, 5);
    for (const auto& p : presses) EXPECT_EQ(counter.registerPress(p.time, p.x, p.y), p.count) << p.time;
}

TEST(MomentumScroller, DecaysUntilBelowTheMinimum) {
    MomentumScroller scroller{300, -400, 0.998, 100};
    EXPECT_FALSE(scroller.isFinished());
    auto step = scroller.step(0.016);
    ASSERT_TRUE(step.has_value());
    const double decay = std::pow(0.998, 16);
    EXPECT_NEAR(scroller.velocityX, 300 * decay, 1e-9);
    EXPECT_NEAR(step->dx, 0.016 * 300 * decay, 1e-9);
    EXPECT_NEAR(step->dy, -0.016 * 400 * decay, 1e-9);
    int steps = 1;
    while (scroller.step(0.016)) ++steps;
    // 500 * 0.998^(16 n) < 100 from n = 51 on; the step that crosses returns nothing.
    EXPECT_EQ(steps, 50);
    EXPECT_TRUE(scroller.isFinished());
    EXPECT_LT(std::hypot(scroller.velocityX, scroller.velocityY), 100);  // the decayed velocity is kept
    EXPECT_GT(std::hypot(scroller.velocityX, scroller.velocityY), 90);
    EXPECT_EQ(scroller.step(0.016), std::nullopt);
}
