#include "LumetraCore/FramePacer.hpp"

#include <algorithm>

namespace lumetra {

void FramePacer::setRate(int maxFrameRate) {
    interval_ = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / std::max(1, maxFrameRate)));
}

void FramePacer::refill(TimePoint now) {
    if (!started_) {
        started_ = true;
        last_ = now;
        return;
    }
    if (now <= last_) return;
    tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - last_) / interval_);
    tokens_ = std::max(tokens_, 0.0);
    last_ = now;
}

bool FramePacer::take(TimePoint now) {
    refill(now);
    if (tokens_ < 1 - 1e-9) return false;  // rounding in nextAllowed() must not cost a frame
    tokens_ = std::max(0.0, tokens_ - 1);
    return true;
}

FramePacer::TimePoint FramePacer::nextAllowed(TimePoint now) {
    refill(now);
    if (tokens_ >= 1) return now;
    return now + std::chrono::ceil<Duration>((1 - tokens_) * std::chrono::duration<double>(interval_));
}

}  // namespace lumetra
