// The capture pacing: a token bucket at the cap with room for two frames.
#include <gtest/gtest.h>

#include "LumetraCore/FramePacer.hpp"

using namespace lumetra;
using namespace std::chrono;

namespace {

using TimePoint = FramePacer::TimePoint;
const TimePoint start{seconds(100)};

// Changes at `rate` per second whose times jitter by up to `jitter` either way, run through the
// pacer as the capture loop does: a change marks the screen dirty, and a dirty screen goes out
// as soon as the pacer allows (two changes before that make one frame). Steps of 100 us.
struct Run {
    int changes = 0, frames = 0;
};
Run run(double rate, int jitterMicros, int cap, seconds span) {
    FramePacer pacer(cap);
    Run r;
    bool dirty = false;
    const double period = 1e6 / rate;
    int next = 0;
    auto arrival = [&](int i) {
        // A fixed pattern of early and late arrivals around the content's own times.
        return double(i) * period + double(((i * 7919) % 201 - 100) * jitterMicros) / 100 + 10'000;
    };
    for (std::int64_t t = 0; t < duration_cast<microseconds>(span).count(); t += 100) {
        while (arrival(next) <= double(t)) {
            ++next;
            ++r.changes;
            dirty = true;
        }
        if (dirty && pacer.take(start + microseconds(t))) {
            dirty = false;
            ++r.frames;
        }
    }
    return r;
}

}  // namespace

TEST(FramePacer, BurstOfTwoThenOneFramePerInterval) {
    FramePacer fresh(60);  // starts with tokens for two
    auto t = start;
    EXPECT_TRUE(fresh.take(t));
    EXPECT_TRUE(fresh.take(t + microseconds(1)));
    EXPECT_FALSE(fresh.take(t + microseconds(2)));
    auto next = fresh.nextAllowed(t + microseconds(2));
    EXPECT_NEAR((duration<double, std::micro>(next - t).count()), 16667.0, 2.0);
    EXPECT_FALSE(fresh.take(next - microseconds(5)));
    EXPECT_TRUE(fresh.take(next));
    // A long quiet spell earns no more than the burst.
    auto later = next + seconds(10);
    EXPECT_TRUE(fresh.take(later));
    EXPECT_TRUE(fresh.take(later));
    EXPECT_FALSE(fresh.take(later));
}

// Content changing at or below the cap, its times jittering against ours: every change goes
// out. Content faster than the cap is held to it.
TEST(FramePacer, JitteredContentAtTheCapKeepsEveryFrameAndFasterContentIsCapped) {
    struct Case {
        double rate;
        int jitterMicros;
        int cap;
    };
    const Case cases[] = {{60, 0, 60}, {60, 3000, 60}, {60, 7000, 60}, {59.9, 4000, 60}, {30, 7000, 60},
                          {120, 0, 60}, {90, 2000, 30}, {240, 1000, 60}};
    for (const auto& c : cases) {
        auto r = run(c.rate, c.jitterMicros, c.cap, seconds(10));
        if (c.rate <= c.cap) {
            EXPECT_EQ(r.frames, r.changes) << c.rate << " fps content, jitter " << c.jitterMicros << " us, cap " << c.cap;
        } else {
            EXPECT_LE(r.frames, c.cap * 10 + 2) << c.rate << " fps content, cap " << c.cap;
            EXPECT_GE(r.frames, c.cap * 10 - 1) << c.rate << " fps content, cap " << c.cap;
        }
    }
}
