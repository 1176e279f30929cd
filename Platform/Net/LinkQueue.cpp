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

void LinkQueueGauge::noteRate(TimePoint now, const LinkSample& sample, std::optional<std::uint64_t> limit) {
    // While our bytes fill the link the kernel marks its rate samples app-limited (we hold what
    // its window would allow) and keeps reporting its last higher figure. What the link delivered
    // over a span in which it never ran short of ours is its rate now, a fall included.
    const bool full = limit && sample.inFlightBytes >= *limit;
    if (!full) {
        busy_.reset();
    } else if (sample.deliveredBytes > 0) {
        if (!busy_ || sample.deliveredBytes < busy_->delivered) {
            busy_ = Busy{now, sample.deliveredBytes};
        } else if (now - busy_->since >= busySpan) {
            const double seconds = std::chrono::duration<double>(now - busy_->since).count();
            const auto rate = static_cast<std::uint64_t>(double(sample.deliveredBytes - busy_->delivered) / seconds);
            if (rate > 0) {
                // What a span delivers is the link's rate only where our bytes are its queue. Where
                // another flow's queue makes the round trip, we deliver our allowance per round
                // trip, and each cut of the allowance would cut what we deliver. The two differ
                // in how the round trip answers a cut: our own queue shrinks with it, another
                // flow's does not. So within a second of a cut, a further fall is taken only
                // where the round trip's excess over the least has shrunk by a quarter.
                if (rate < best(rate_, std::greater<>{})) {
                    if (!lastCut_ || now - lastCut_->at >= answerTime ||
                        shrunkSince(*lastCut_, sample.roundTripMicros)) {
                        rate_ = {rate, rate, true, now};
                        lastCut_ = Cut{now, sample.roundTripMicros};
                        measuredBusy_ = true;
                    }
                } else {
                    note(rate_, now, rateWindow, rate, std::greater<>{});
                    measuredBusy_ = true;
                }
            }
            busy_ = Busy{now, sample.deliveredBytes};
        }
    }
    if (sample.deliveryRate == 0) return;
    if (sample.appLimited) {
        if (full && sample.deliveredBytes > 0) return;  // our own figure stands for it
        // With too little to send, a rate says how much we sent, not what the link carries: it
        // may raise the figure but never lower it (else holding would lower it further), and
        // not above one measured with the link full of ours until the kernel measures afresh.
        if (!full && (measuredBusy_ || (rate_.any && sample.deliveryRate < best(rate_, std::greater<>{})))) return;
    } else {
        measuredBusy_ = false;
    }
    note(rate_, now, rateWindow, sample.deliveryRate, std::greater<>{});
}

bool LinkQueueGauge::shrunkSince(const Cut& cut, std::uint32_t roundTrip) const {
    const std::uint64_t least = best(roundTrip_, std::less<>{});
    if (roundTrip == 0 || cut.roundTrip <= least) return false;
    return roundTrip <= least || (roundTrip - least) * 4 <= (cut.roundTrip - least) * 3;
}

std::uint64_t LinkQueueGauge::crossingMicros(const LinkSample& sample) const {
    return sample.inFlightBytes * 1'000'000 / std::max<std::uint64_t>(best(rate_, std::greater<>{}), 1);
}

std::uint64_t LinkQueueGauge::explained(const LinkSample& sample) const {
    const std::uint64_t least = best(roundTrip_, std::less<>{}), crossing = crossingMicros(sample);
    const auto allowed = std::uint64_t(queueAllowance.count());
    return std::max(least + crossing, std::max(least, crossing) + allowed);
}

bool LinkQueueGauge::mustWait(TimePoint now, const LinkSample& sample, std::uint64_t sendBytes) {
    noteRate(now, sample, allowance());
    auto limit = allowance();
    // A round trip that our bytes in flight explain is not the link's: taking it as the least
    // would let our queue grow by as much again at the next window.
    if (sample.roundTripMicros > 0) {
        bool ours = false;
        if (limit) {
            // More of ours in flight than the link carries in its least round trip: they queue.
            const std::uint64_t least = best(roundTrip_, std::less<>{}), crossing = crossingMicros(sample);
            ours = crossing > least && sample.roundTripMicros > least && sample.roundTripMicros <= least + crossing;
        }
        if (!ours) note(roundTrip_, now, roundTripWindow, sample.roundTripMicros, std::less<>{});
        limit = allowance();
    }
    const std::uint64_t held = sample.unsentBytes + sample.inFlightBytes;
    const bool wait = limit && held > *limit + sendBytes;
    if (!wait) {
        if (waiting_ && now - waiting_->last > waitingGap) waiting_.reset();
        return false;
    }
    // Holding keeps our share of any queue within the allowance, so a round trip that stays
    // above what our bytes in flight explain while we hold is the link's own (another flow's
    // queue, a longer path): it becomes the least round trip at once, not only when the windows
    // forget the old one. (Held from growing, TCP's window would not grow either, and the
    // stream would starve.)
    if (!waiting_ || now - waiting_->last > waitingGap) waiting_ = Waiting{now, now, {}, {}};
    waiting_->last = now;
    if (sample.roundTripMicros > 0) {
        note(waiting_->roundTrip, now, answerTime / 2, sample.roundTripMicros, std::less<>{});
        const auto beyond = std::int64_t(sample.roundTripMicros) - std::int64_t(explained(sample));
        note(waiting_->unexplained, now, answerTime / 2, beyond, std::less<>{});
    }
    if (now - waiting_->since < answerTime) return true;
    if (waiting_->roundTrip.any && best(waiting_->unexplained, std::less<>{}) > 0) {
        const auto heldRoundTrip = best(waiting_->roundTrip, std::less<>{});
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
