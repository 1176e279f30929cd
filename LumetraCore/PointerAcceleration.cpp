#include "LumetraCore/PointerAcceleration.hpp"

#include <algorithm>
#include <cmath>

namespace lumetra {

std::pair<double, double> PointerAcceleration::hostDelta(double dx, double dy, double dt) const {
    const double distance = std::hypot(dx, dy);
    if (!(distance > 0)) return {0, 0};
    const double speed = distance / std::max(dt, 1.0 / 240);
    const double t = std::clamp((speed - 100) / 1400, 0.0, 1.0);
    const double gain = sensitivity * (1 + 2 * acceleration * t * t * (3 - 2 * t));
    return {dx * gain, dy * gain};
}

}  // namespace lumetra
