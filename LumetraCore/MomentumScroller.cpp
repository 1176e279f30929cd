#include "LumetraCore/MomentumScroller.hpp"

#include <cmath>

namespace lumetra {

bool MomentumScroller::isFinished() const { return std::hypot(velocityX, velocityY) < minimumVelocity; }

std::optional<MomentumScroller::Step> MomentumScroller::step(double dt) {
    if (isFinished()) return std::nullopt;
    const double decay = std::pow(decelerationPerMs, dt * 1000);
    velocityX *= decay;
    velocityY *= decay;
    if (isFinished()) return std::nullopt;
    return Step{dt * velocityX, dt * velocityY};
}

}  // namespace lumetra
