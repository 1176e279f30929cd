#include "Platform/Net/LinkQueue.hpp"

#include <algorithm>

namespace lumetra {

namespace {

// Each window's extreme takes over as it ends, so the value is that of the last one or two.
template <class W, class T, class Better>
void note(W& w, LinkQueueGauge::TimePoint now, std::chrono::steady_clock::duration window, T value, Better better) {
    if (!w.any) {
        w = {value, value, true, now};
        return;
    }
    if (now - w.started >= window) {
        w.previous = w.current;
        w.current = value;
        w.started = now;
        return;
    }
    if (better(value, w.current)) w.current = value;
}

template <class W, class Better>
auto best(const W& w, Better better) {
    return better(w.previous, w.current) ? w.previous : w.current;
}

}  // namespace

bool LinkQueueGauge::mustWait(TimePoint now, const LinkSample& sample) {
    if (sample.deliveryRate > 0) note(rate_, now, rateWindow, sample.deliveryRate, std::greater<>{});
    if (sample.roundTripMicros > 0) note(roundTrip_, now, roundTripWindow, sample.roundTripMicros, std::less<>{});
    auto limit = allowance();
    return limit && sample.unsentBytes + sample.inFlightBytes > *limit;
}

std::optional<std::uint64_t> LinkQueueGauge::allowance() const {
    if (!rate_.any || !roundTrip_.any) return std::nullopt;
    const double seconds = double(best(roundTrip_, std::less<>{})) / 1e6 +
                           std::chrono::duration<double>(queueAllowance).count();
    const auto carried = static_cast<std::uint64_t>(double(best(rate_, std::greater<>{})) * seconds);
    return std::max(carried, leastAllowance);
}

}  // namespace lumetra
