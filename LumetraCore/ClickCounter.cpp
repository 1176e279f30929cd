#include "LumetraCore/ClickCounter.hpp"

#include <algorithm>
#include <cmath>

namespace lumetra {

std::uint8_t ClickCounter::registerPress(double time, double x, double y) {
    const bool continues = lastTime_ && time - *lastTime_ <= maxInterval &&
                           std::hypot(x - lastX_, y - lastY_) <= maxDistance;
    count_ = continues ? std::min<std::uint8_t>(count_ + 1, 3) : 1;
    lastTime_ = time;
    lastX_ = x;
    lastY_ = y;
    return count_;
}

}  // namespace lumetra
