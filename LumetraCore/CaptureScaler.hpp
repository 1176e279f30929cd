#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace lumetra {

// Picks the capture scale (full, three quarters or half size a side) from the bits per pixel the
// current bit rate can give. Two thresholds and two run lengths keep it from flapping; it moves
// one step at a time. A plain value, fed once per phone report after the bit rate.
class CaptureScaler {
public:
    static constexpr std::array<double, 3> scales{1.0, 0.75, 0.5};  // largest first

    // One report with the bit rate in force and the capture's pixel count at scale 1.0; the new
    // scale when it changed. Step counts below 1 are a caller error.
    std::optional<double> update(std::int64_t bitrate, std::int64_t fullPixels);

    double scale() const { return scale_; }

    double frameRate = 30.0;         // frames per second in the bits-per-pixel figure
    double lowBitsPerPixel = 0.02;   // below this at the current scale counts towards smaller
    double highBitsPerPixel = 0.05;  // above this at the next larger scale counts towards it
    int secondsToStepDown = 3;
    int secondsToStepUp = 8;

private:
    double scale_ = 1.0;
    int lowSeconds_ = 0;
    int highSeconds_ = 0;
};

}  // namespace lumetra
