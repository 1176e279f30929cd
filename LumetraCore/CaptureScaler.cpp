#include "LumetraCore/CaptureScaler.hpp"

#include <algorithm>

namespace lumetra {

std::optional<double> CaptureScaler::update(std::int64_t bitrate, std::int64_t fullPixels) {
    if (fullPixels < 1) return std::nullopt;
    auto found = std::find(scales.begin(), scales.end(), scale_);
    if (found == scales.end()) return std::nullopt;
    const size_t index = size_t(found - scales.begin());
    const double rate = double(bitrate), pixels = double(fullPixels);

    if (index + 1 < scales.size()) {
        double bitsPerPixel = rate / (scale_ * (scale_ * pixels) * frameRate);
        lowSeconds_ = bitsPerPixel < lowBitsPerPixel ? lowSeconds_ + 1 : 0;
    } else {
        lowSeconds_ = 0;
    }
    if (index > 0) {
        double larger = scales[index - 1];
        double bitsPerPixel = rate / (frameRate * (larger * (larger * pixels)));
        highSeconds_ = bitsPerPixel > highBitsPerPixel ? highSeconds_ + 1 : 0;
    } else {
        highSeconds_ = 0;
    }

    // The index checks only matter for step counts below 1, which would step off the list.
    if (index + 1 < scales.size() && lowSeconds_ >= secondsToStepDown) {
        scale_ = scales[index + 1];
    } else if (index > 0 && highSeconds_ >= secondsToStepUp) {
        scale_ = scales[index - 1];
    } else {
        return std::nullopt;
    }
    lowSeconds_ = 0;
    highSeconds_ = 0;
    return scale_;
}

}  // namespace lumetra
