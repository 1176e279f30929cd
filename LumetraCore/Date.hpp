#pragma once
#include <chrono>
#include <compare>

namespace lumetra {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, the form the phone's JSON carries,
// so a date survives a round trip through JSON exactly.
struct Date {
    static constexpr double unixSecondsAtReferenceDate = 978307200.0;

    double timeIntervalSinceReferenceDate = 0;

    static Date fromSystemTime(std::chrono::system_clock::time_point time) {
        return {std::chrono::duration<double>(time.time_since_epoch()).count() - unixSecondsAtReferenceDate};
    }
    static Date now() { return fromSystemTime(std::chrono::system_clock::now()); }
    // 0001-01-01 00:00:00 UTC.
    static Date distantPast() { return {-63114076800.0}; }

    auto operator<=>(const Date&) const = default;
};

}  // namespace lumetra
