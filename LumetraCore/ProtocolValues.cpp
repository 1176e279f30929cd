#include "LumetraCore/ProtocolValues.hpp"

#include <algorithm>
#include <cmath>

namespace lumetra {

DisplaySettings::Points DisplaySettings::virtualDisplayPoints(const Viewport& viewport) const {
    double s = viewport.scale;
    if (s <= 1) s = 1;  // NaN stays NaN and ends below as "not greater than 0"
    const double w = viewport.widthPx / s * density;
    const double h = viewport.heightPx / s * density;
    if (!(w > 0) || !(h > 0)) return minimumPointSize;
    const double f = std::max({double(minimumPointSize.width) / w, double(minimumPointSize.height) / h, 1.0});
    const double width = std::round(w * f);
    const double height = std::round(h * f);
    // Sizes no display can have (an infinite or absurd density) would overflow the integers:
    // they get the minimum size, like a non-positive one.
    constexpr double limit = 1 << 30;
    if (!(width <= limit) || !(height <= limit)) return minimumPointSize;
    return {std::int64_t(width) & ~std::int64_t{1}, std::int64_t(height) & ~std::int64_t{1}};
}

}  // namespace lumetra
