#include "LumetraCore/BitrateController.hpp"

#include <algorithm>
#include <cmath>

namespace lumetra {

BitrateController::BitrateController(std::int64_t minBitrate, std::int64_t maxBitrate, std::int64_t startBitrate)
    : minBitrate_(minBitrate), maxBitrate_(maxBitrate), bitrate_(std::min(std::max(startBitrate, minBitrate), maxBitrate)) {}

std::optional<std::int64_t> BitrateController::update(double rttMs, int droppedFrames, double selfQueuedMs) {
    const std::int64_t old = bitrate_;
    if (!baselineRTT_ || rttMs < *baselineRTT_) {
        baselineRTT_ = rttMs;
    } else {
        baselineRTT_ = *baselineRTT_ + (rttMs - *baselineRTT_) * 0.02;
    }
    const double excess = rttMs - *baselineRTT_ - std::max(selfQueuedMs, 0.0);

    if (droppedFrames >= 1 || excess > congestionDelay) {
        calmSeconds_ = 0;
        bitrate_ = std::max<std::int64_t>(std::llround(double(old) * decreaseFactor), minBitrate_);
    } else if (excess >= calmDelay) {
        calmSeconds_ = 0;
        return std::nullopt;
    } else {
        if (++calmSeconds_ < calmSecondsToIncrease) return std::nullopt;
        calmSeconds_ = 0;
        bitrate_ = std::min<std::int64_t>(std::llround(double(old) * increaseFactor), maxBitrate_);
    }
    if (bitrate_ == old) return std::nullopt;
    return bitrate_;
}

}  // namespace lumetra
