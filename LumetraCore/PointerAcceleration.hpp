#pragma once
#include <utility>

namespace lumetra {

// Phone side: finger motion to pointer motion with a gain that ramps smoothly from
// `sensitivity` below 100 points a second to `sensitivity` x (1 + 2 x `acceleration`) from
// 1,500 points a second on.
struct PointerAcceleration {
    double sensitivity;
    double acceleration;

    // dx, dy in points over dt seconds (an interval below 1/240 s counts as 1/240 s).
    std::pair<double, double> hostDelta(double dx, double dy, double dt) const;

    bool operator==(const PointerAcceleration&) const = default;
};

}  // namespace lumetra
