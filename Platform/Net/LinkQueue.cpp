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
                // where the round trip's excess over the least has shrunk by a quarter (and a
                // cut it never answers is undone, see judgeCut). And a fall is taken only while
                // the round trip is above the least and the allowance's queue, where our queue at
                // a lower rate puts it: beside another flow's queue that became the least, we
                // deliver what we hold, and a cut would starve us.
                const bool queued = roundTrip_.any && sample.roundTripMicros > best(roundTrip_, std::less<>{}) +
                                                                                    std::uint32_t(queueAllowance.count());
                if (rate < best(rate_, std::greater<>{})) {
                    const bool fresh = !lastCut_ || now - lastCut_->at >= answerTime;
                    if (queued && (fresh || shrunk(lastCut_->roundTrip, sample.roundTripMicros))) {
                        const auto before = fresh ? rate_ : lastCut_->before;
                        rate_ = {rate, rate, true, now};
                        lastCut_ = Cut{now, sample.roundTripMicros, sample.roundTripMicros, before};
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

void LinkQueueGauge::judgeCut(TimePoint now, const LinkSample& sample) {
    if (!lastCut_ || lastCut_->answered || sample.roundTripMicros == 0) return;
    auto& cut = *lastCut_;
    cut.roundTrip = std::max(cut.roundTrip, sample.roundTripMicros);
    cut.leastRoundTrip = std::min(cut.leastRoundTrip, sample.roundTripMicros);
    if (now - cut.at < answerTime) return;
    cut.answered = true;
    if (shrunk(cut.roundTrip, sample.roundTripMicros)) return;
    // Our own queue drains as we hold, and its round trip with it; one that stays is another
    // flow's queue (or a longer route), and what we delivered beside it was our share, which
    // shrinks with every cut. The link's rate is the one before, its round trip this one.
    rate_ = cut.before;
    measuredBusy_ = false;
    busy_.reset();
    if (cut.leastRoundTrip > best(roundTrip_, std::less<>{})) roundTrip_ = {cut.leastRoundTrip, cut.leastRoundTrip, true, now};
    rise_.reset();
}

bool LinkQueueGauge::shrunk(std::uint32_t from, std::uint32_t roundTrip) const {
    const std::uint64_t least = best(roundTrip_, std::less<>{});
    if (roundTrip == 0 || from <= least) return false;
    return roundTrip <= least || (roundTrip - least) * 4 <= (from - least) * 3;
}

void LinkQueueGauge::remember(TimePoint now, std::uint64_t inFlight) {
    if (historyCount_ > 0) {
        auto& last = history_[(historyNext_ + historySize - 1) % historySize];
        if (now - last.at < historyStep) return;
    }
    history_[historyNext_] = InFlight{now, inFlight};
    historyNext_ = (historyNext_ + 1) % historySize;
    historyCount_ = std::min(historyCount_ + 1, historySize);
}

std::uint64_t LinkQueueGauge::inFlightAt(TimePoint now, std::uint32_t roundTripMicros, std::uint64_t inFlightNow) const {
    const auto sent = now - std::chrono::microseconds(roundTripMicros);
    // The latest of the samples taken by then; the oldest where none was.
    for (std::size_t i = 1; i <= historyCount_; ++i) {
        const auto& h = history_[(historyNext_ + historySize - i) % historySize];
        if (h.at <= sent || i == historyCount_) return h.bytes;
    }
    return inFlightNow;
}

bool LinkQueueGauge::ours(TimePoint now, const LinkSample& sample) const {
    // A round trip is ours where our bytes in flight when its segment was sent explain it: they
    // cross the link on top of its least round trip. (At most: those in the link's own pipe do
    // not queue.) A longer route or another flow's queue makes it longer than that, whatever
    // we hold: our bytes in flight grow with the round trip, but by our rate, not the link's.
    // Crossing at the lesser of the link's rate and the kernel's latest figure measured with
    // enough to send (fresher than ours after a fall).
    std::uint64_t rate = best(rate_, std::greater<>{});
    if (sample.deliveryRate > 0 && !sample.appLimited) rate = std::min(rate, sample.deliveryRate);
    const std::uint64_t crossing = inFlightAt(now, sample.roundTripMicros, sample.inFlightBytes) * 1'000'000 / std::max<std::uint64_t>(rate, 1);
    return crossing + best(roundTrip_, std::less<>{}) > sample.roundTripMicros;
}

void LinkQueueGauge::noteRoundTrip(TimePoint now, const LinkSample& sample) {
    const std::uint32_t roundTrip = sample.roundTripMicros;
    if (!roundTrip_.any || !rate_.any) {
        note(roundTrip_, now, roundTripWindow, roundTrip, std::less<>{});
        return;
    }
    const std::uint32_t least = best(roundTrip_, std::less<>{});
    if (roundTrip <= least + std::uint32_t(roundTripJitter.count())) {
        note(roundTrip_, now, roundTripWindow, roundTrip, std::less<>{});
        rise_.reset();
        return;
    }
    // Taking a round trip of our own queue as the least would let the queue grow by as much
    // again at the next window. The samples right after a write see our bytes at their peak,
    // so a rise outlives a few of ours among the link's, not a run of them.
    if (ours(now, sample)) {
        if (rise_ && ++rise_->ours >= rise_->link) rise_.reset();
        return;
    }
    note(roundTrip_, now, roundTripWindow, roundTrip, std::less<>{});
    // The windows forget the old least only after one or two of theirs: a round trip that stays
    // above it for `answerTime` is the link's at once (else the allowance stays that of the
    // shorter round trip, and the stream starves).
    // Its least of the last half second or so: not one of the smoothed round trip's on its way up.
    if (!rise_) rise_ = Rise{now};
    note(rise_->least, now, answerTime / 2, roundTrip, std::less<>{});
    ++rise_->link;
    if (now - rise_->since >= answerTime && rise_->link >= 2 * rise_->ours) {
        const auto risen = best(rise_->least, std::less<>{});
        roundTrip_ = {risen, risen, true, now};
        rise_.reset();
    }
}

bool LinkQueueGauge::mustWait(TimePoint now, const LinkSample& sample, std::uint64_t sendBytes) {
    const std::uint64_t held = sample.unsentBytes + sample.inFlightBytes;
    judgeCut(now, sample);
    noteRate(now, sample, allowance());
    if (sample.roundTripMicros > 0) noteRoundTrip(now, sample);
    remember(now, sample.inFlightBytes);
    const auto limit = allowance();
    if (!limit) return false;
    if (held > *limit + sendBytes) return true;
    // Unsent bytes wait for the congestion window, which lets out what is in flight once a round
    // trip. More of them than it lets out in our queue's allowance are a queue of ours in the
    // socket, ahead of the answers to the phone; the allowance misses it where it is sized for a
    // rate the window does not carry (our share beside another flow's queue, a window cut by
    // losses).
    if (sample.roundTripMicros == 0 || held <= leastAllowance + sendBytes) return false;
    const std::uint64_t letOut =
        sample.inFlightBytes * std::uint64_t(queueAllowance.count()) / std::uint64_t(sample.roundTripMicros);
    return sample.unsentBytes > std::max(letOut, leastUnsent) + sendBytes;
}

std::optional<std::uint64_t> LinkQueueGauge::allowance() const {
    if (!rate_.any || !roundTrip_.any) return std::nullopt;
    const double seconds = double(best(roundTrip_, std::less<>{})) / 1e6 +
                           std::chrono::duration<double>(queueAllowance).count();
    const auto carried = static_cast<std::uint64_t>(double(best(rate_, std::greater<>{})) * seconds);
    return std::max(carried, leastAllowance);
}

}  // namespace lumetra
