#include "Platform/Net/LinkQueue.hpp"

#include <algorithm>
#include <functional>

namespace lumetra {

template <class T, class Better>
void LinkQueueGauge::note(Windowed<T>& w, TimePoint now, std::chrono::steady_clock::duration window, T value,
                          Better better) {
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

template <class T, class Better>
T LinkQueueGauge::best(const Windowed<T>& w, Better better) {
    return better(w.previous, w.current) ? w.previous : w.current;
}

bool LinkQueueGauge::mustWait(TimePoint now, const LinkSample& sample, std::uint64_t sendBytes) {
    // A rate measured while we had too little to send says how much we sent, not what the link
    // carries: it may raise the figure but never lower it (else holding would lower it further).
    if (sample.deliveryRate > 0 && (!sample.appLimited || !rate_.any || sample.deliveryRate >= best(rate_, std::greater<>{})))
        note(rate_, now, rateWindow, sample.deliveryRate, std::greater<>{});
    if (sample.roundTripMicros > 0) note(roundTrip_, now, roundTripWindow, sample.roundTripMicros, std::less<>{});
    auto limit = allowance();
    const std::uint64_t held = sample.unsentBytes + sample.inFlightBytes;
    const bool wait = limit && held > *limit + sendBytes;
    if (!wait) {
        if (waiting_ && now - waiting_->last > waitingGap) waiting_.reset();
        return false;
    }
    // Holding keeps our share of any queue within the allowance, so a round trip that stays
    // above it while we hold is the link's own (another flow's queue, a longer path): it
    // becomes the least round trip at once, not only when the windows forget the old one. (Held
    // from growing, TCP's window would not grow either, and the stream would starve.)
    if (!waiting_ || now - waiting_->last > waitingGap) waiting_ = Waiting{now, now, {}};
    waiting_->last = now;
    if (sample.roundTripMicros > 0) note(waiting_->roundTrip, now, answerTime / 2, sample.roundTripMicros, std::less<>{});
    if (now - waiting_->since < answerTime) return true;
    const auto heldRoundTrip = best(waiting_->roundTrip, std::less<>{});
    if (waiting_->roundTrip.any && heldRoundTrip > best(roundTrip_, std::less<>{}) + std::uint32_t(queueAllowance.count())) {
        roundTrip_ = {heldRoundTrip, heldRoundTrip, true, now};
        waiting_.reset();
        return held > *allowance() + sendBytes;
    }
    return true;
}

std::optional<std::uint64_t> LinkQueueGauge::allowance() const {
    if (!rate_.any || !roundTrip_.any) return std::nullopt;
    const double seconds = double(best(roundTrip_, std::less<>{})) / 1e6 +
                           std::chrono::duration<double>(queueAllowance).count();
    const auto carried = static_cast<std::uint64_t>(double(best(rate_, std::greater<>{})) * seconds);
    return std::max(carried, leastAllowance);
}

}  // namespace lumetra
