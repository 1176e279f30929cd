#pragma once
#include <cstdint>
#include <optional>

namespace lumetra {

// Turns each phone report (round-trip time, frames the host dropped since the last report) into
// a target bit rate: multiplicative back-off on drops or queueing delay, a slow climb after a run
// of calm reports. A plain value: no clock, time enters only through the reports.
class BitrateController {
public:
    // `startBitrate` raised to `minBitrate`, then lowered to `maxBitrate` (the maximum wins when
    // the bounds cross).
    BitrateController(std::int64_t minBitrate, std::int64_t maxBitrate, std::int64_t startBitrate);

    // One report; the new bit rate when it changed. `selfQueuedMs` is delay the sender knows it
    // caused itself ahead of the report's round trip (a key frame's own bytes at the current
    // rate): it does not count as congestion.
    std::optional<std::int64_t> update(double rttMs, int droppedFrames, double selfQueuedMs = 0);

    std::int64_t minBitrate() const { return minBitrate_; }
    std::int64_t maxBitrate() const { return maxBitrate_; }
    std::int64_t bitrate() const { return bitrate_; }
    // The reference round trip in milliseconds: falls at once, rises by 2 % of the gap a report.
    std::optional<double> baselineRTT() const { return baselineRTT_; }

    double congestionDelay = 40.0;  // ms above the baseline that count as congestion
    double calmDelay = 15.0;        // ms above the baseline below which a report is calm
    double decreaseFactor = 0.7;
    double increaseFactor = 1.15;
    int calmSecondsToIncrease = 3;  // consecutive calm reports before an increase

private:
    std::int64_t minBitrate_;
    std::int64_t maxBitrate_;
    std::int64_t bitrate_;
    std::optional<double> baselineRTT_;
    int calmSeconds_ = 0;
};

}  // namespace lumetra
