#pragma once
#include <cstdint>
#include <optional>

namespace lumetra {

// Phone side: numbers repeated presses (1, 2, 3 for single, double, triple click) for
// `mouseButton`. Times and positions are the caller's units.
struct ClickCounter {
    ClickCounter(double maxInterval, double maxDistance) : maxInterval(maxInterval), maxDistance(maxDistance) {}

    // A press at `time` and (x, y): its click count, at most 3. (`register` is a C++ keyword.)
    std::uint8_t registerPress(double time, double x, double y);

    double maxInterval;  // longest time between presses of one multi-click
    double maxDistance;  // largest distance between them

private:
    std::optional<double> lastTime_;
    double lastX_ = 0;
    double lastY_ = 0;
    std::uint8_t count_ = 0;
};

}  // namespace lumetra
