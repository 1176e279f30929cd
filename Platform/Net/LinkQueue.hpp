#pragma once
// Whether a connection's next video should wait for the link: only while the link holds more of
// our own bytes than it carries in a round trip plus a short queue. Judged on what the socket
// holds (unsent and unacknowledged bytes, fresh on every acknowledgement), never on the round
// trip alone: that goes stale with nothing in flight, and rises for reasons of the link's own.
// A plain value fed by samples; no clock, no socket.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumetra {

struct LinkSample {
    std::uint64_t unsentBytes = 0;    // in the socket, not yet sent
    std::uint64_t inFlightBytes = 0;  // sent, not yet acknowledged
    std::uint64_t deliveryRate = 0;   // bytes a second, of the latest acknowledgement; 0 unknown
    bool appLimited = false;          // that rate was measured while we had too little to send
    std::uint32_t roundTripMicros = 0;  // smoothed; 0 unknown
    std::uint64_t deliveredBytes = 0;   // delivered so far, selectively acknowledged too; 0 unknown
};

// The best value of the last one or two windows (outside the gauge, so that its default
// member initialisers are complete where the gauge uses them).
template <class T, class TimePoint>
struct LinkWindow {
    T current{}, previous{};
    bool any = false;
    TimePoint started{};
};

class LinkQueueGauge {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Our bytes may queue this long in the link on top of its round trip.
    static constexpr std::chrono::microseconds queueAllowance{40'000};
    // Never wait with less than this held: a link that carries this much is not queueing it.
    static constexpr std::uint64_t leastAllowance = 16 * 1024;
    // Unsent bytes beyond a send never wait with less than this in the socket.
    static constexpr std::uint64_t leastUnsent = 4 * 1024;
    // The link's rate is the most it delivered in the last one or two of these (it follows a
    // fall within seconds, at once where our bytes filled the link); its round trip the least of
    // the last one or two of these, of those that our bytes in flight do not explain.
    static constexpr std::chrono::seconds rateWindow{1};
    static constexpr std::chrono::seconds roundTripWindow{10};
    // A round trip that stays this long above the least, in samples that our bytes in flight
    // do not explain, is the link's (a longer route, another flow's queue); and a fall of the
    // rate after which the round trip does not come down within this long was our share of
    // another flow's queue, not the link's rate.
    static constexpr std::chrono::milliseconds answerTime{1000};
    // Above the least by less than this, a round trip has not moved.
    static constexpr std::chrono::microseconds roundTripJitter{10'000};
    // While our bytes fill the link, what it delivered over this long is its rate.
    static constexpr std::chrono::milliseconds busySpan{200};

    // One sample, taken as a send of `sendBytes` is in the socket and again while it waits. The
    // send itself always fits: only what the link holds beyond it waits (else a key frame
    // larger than the allowance would stop the stream behind it on a slow link).
    bool mustWait(TimePoint now, const LinkSample& sample, std::uint64_t sendBytes = 0);
    // What the link may hold of ours now, in bytes; none before a rate and a round trip are known.
    std::optional<std::uint64_t> allowance() const;

private:
    template <class T>
    using Windowed = LinkWindow<T, TimePoint>;
    Windowed<std::uint64_t> rate_;
    Windowed<std::uint32_t> roundTrip_;
    struct Busy {
        TimePoint since;
        std::uint64_t delivered;
    };
    std::optional<Busy> busy_;  // since when our bytes in flight have been at the allowance or above
    bool measuredBusy_ = false;  // the rate is one measured so; the kernel has not measured since
    struct Cut {
        TimePoint at;
        std::uint32_t roundTrip;  // the most since the cut
        std::uint32_t leastRoundTrip;  // the least since the cut
        Windowed<std::uint64_t> before;  // the rate before the first of a run of cuts
        bool answered = false;  // whether the round trip came down with it was judged
    };
    std::optional<Cut> lastCut_;  // the last fall measured so
    struct Rise {
        TimePoint since;
        Windowed<std::uint32_t> least{};
        int link = 0, ours = 0;  // samples since that are the link's, and ours
    };
    std::optional<Rise> rise_;  // since when the link's round trip has stayed above the least
    // Our bytes in flight at the last samples (one per `historyStep`): what a round trip's
    // segment queued behind when it was sent.
    static constexpr std::size_t historySize = 128;
    static constexpr std::chrono::milliseconds historyStep{10};
    struct InFlight {
        TimePoint at;
        std::uint64_t bytes;
    };
    std::array<InFlight, historySize> history_{};
    std::size_t historyCount_ = 0, historyNext_ = 0;

    void noteRate(TimePoint now, const LinkSample& sample, std::optional<std::uint64_t> limit);
    void noteRoundTrip(TimePoint now, const LinkSample& sample);
    // A fall whose round trip did not come down with it is undone, and that round trip is the link's.
    void judgeCut(TimePoint now, const LinkSample& sample);
    // The round trip's excess over the least has shrunk by a quarter from `from`.
    bool shrunk(std::uint32_t from, std::uint32_t roundTrip) const;
    void remember(TimePoint now, std::uint64_t inFlight);
    // Our bytes in flight when a segment acknowledged now after `roundTripMicros` was sent.
    std::uint64_t inFlightAt(TimePoint now, std::uint32_t roundTripMicros, std::uint64_t inFlightNow) const;
    // Our bytes in flight explain the sample's round trip.
    bool ours(TimePoint now, const LinkSample& sample) const;

    // Each window's extreme takes over as it ends, so the value is that of the last one or two.
    template <class T, class Better>
    static void note(Windowed<T>& w, TimePoint now, std::chrono::steady_clock::duration window, T value, Better better);
    template <class T, class Better>
    static T best(const Windowed<T>& w, Better better);
};

}  // namespace lumetra
