#pragma once
#include <optional>

namespace lumetra {

// Phone side: the decaying scroll steps after a flick.
struct MomentumScroller {
    struct Step {
        double dx, dy;
    };

    double velocityX;          // distance per second
    double velocityY;
    double decelerationPerMs;  // speed factor per elapsed millisecond, below 1 to slow down
    double minimumVelocity;    // below this speed scrolling stops

    bool isFinished() const;
    // Decays the velocity over dt seconds and returns the distance to scroll; none once the
    // speed is below the minimum (the decayed velocity stays stored).
    std::optional<Step> step(double dt);
};

}  // namespace lumetra
