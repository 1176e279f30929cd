#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/Net/LinkQueue.hpp"
#include "Platform/Net/LinkSample.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

struct Step {
    int atMs;
    double unsentKB, inFlightKB;
    double rateMbit, roundTripMs;  // 0: the kernel had no figure
    bool waits;
    bool appLimited = false;
    int untilMs = 0;  // the same sample every 50 ms up to here, as while a send waits
    double sendKB = 0;  // the send just written
    double deliveringMbit = 0;  // the link delivers at this rate from here on; 0: no count
    double allowanceKB = 0;     // the allowance after the last sample; 0: not checked
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

LinkSample sampleOf(const Step& s, double deliveredBytes) {
    return {std::uint64_t(s.unsentKB * 1000), std::uint64_t(s.inFlightKB * 1000), std::uint64_t(s.rateMbit * 125'000),
            s.appLimited, std::uint32_t(s.roundTripMs * 1000), std::uint64_t(deliveredBytes)};
}

}  // namespace

// Samples in, waiting or not out. At 20 Mbit/s (2.5 MB/s) with 40 ms of round trip the link
// carries 100 kB a round trip, and 200 kB with the 40 ms our bytes may queue on top.
TEST(LinkQueueGauge, WaitsOnlyWhileTheLinkHoldsMoreOfOursThanItCarries) {
    const std::vector<Case> cases = {
        {"nothing known yet: never waits", {{0, 8, 900, 0, 0, false}, {5, 8, 900, 0, 40, false}}},
        {"a queue of ours beyond the allowance waits, and ends as acknowledgements come",
         {{0, 0, 150, 20, 40, false}, {5, 8, 210, 20, 80, true}, {10, 0, 199, 20, 80, false}}},
        {"unsent bytes in the socket count as ours",
         {{0, 0, 150, 20, 40, false}, {5, 30, 190, 20, 60, true}}},
        // With nothing in flight the smoothed round trip stays where it was: it says nothing.
        {"a round trip left high with nothing in flight never holds",
         {{0, 0, 100, 20, 20, false}, {100, 0, 0, 20, 93, false}, {600, 4, 10, 20, 93, false}}},
        {"a round trip that rises with no more of ours in flight does not hold",
         {{0, 0, 50, 20, 40, false}, {100, 0, 150, 20, 80, false}, {200, 0, 190, 20, 120, false}}},
        {"however slow the link, a few kilobytes never wait",
         {{0, 0, 4, 0.1, 40, false}, {5, 8, 8, 0.1, 400, false}, {10, 8, 9, 0.1, 400, true}}},
        // 3 Mbit/s with 40 ms carries 30 kB: within two rate windows the fall is the link's.
        {"after the rate falls the allowance follows within two windows",
         {{0, 0, 150, 20, 40, false}, {500, 0, 60, 3, 300, false}, {1500, 0, 60, 3, 300, false},
          {2600, 0, 60, 3, 300, true}, {2700, 0, 29, 3, 60, false}}},
        // A route that got longer is the link's round trip once the old least is forgotten, where
        // our bytes in flight (175 kB cross in 70 ms) do not explain it.
        {"a longer route stops counting as a queue after the round-trip windows",
         {{0, 0, 100, 20, 20, false}, {1000, 0, 175, 20, 100, true}, {11'000, 0, 175, 20, 100, true},
          {21'000, 0, 175, 20, 100, false}}},
        // 250 kB of ours cross in 100 ms: a round trip of 120 ms is theirs, and never the least.
        {"a round trip that our bytes in flight explain is never taken for the link's",
         {{0, 0, 100, 20, 20, false}, {1000, 0, 250, 20, 120, true}, {11'000, 0, 250, 20, 120, true},
          {21'000, 0, 250, 20, 120, true}, {21'050, 0, 140, 20, 20, false, false, 0, 0, 0, 150}}},
        // Holding lowers what we send, and so the rate measured then: it must not lower the figure.
        {"a rate measured with too little to send never lowers the link's",
         {{0, 0, 150, 20, 40, false}, {1500, 0, 150, 1, 40, false, true}, {2600, 0, 150, 1, 40, false, true},
          {3700, 0, 150, 1, 40, false, true}}},
        // Another flow's queue: 300 ms that holding within our allowance does not bring down.
        {"a round trip that holding does not bring down is the link's within a second",
         {{0, 0, 150, 20, 40, false}, {100, 0, 250, 20, 340, true, false, 1050}, {1100, 0, 250, 20, 340, false},
          {1150, 0, 900, 20, 340, false}}},
        // 1 Mbit/s with 40 ms: 16 kB may wait; a key frame of 25 kB is not held for its own bytes.
        {"a send larger than the allowance waits only for what is held beyond it",
         {{0, 0, 4, 1, 40, false}, {5, 8, 17, 1, 40, false, false, 0, 25}, {10, 8, 37, 1, 40, true, false, 0, 25}}},
        // 210 kB cross in 84 ms: a round trip of 120 ms is above the least and 40 ms, but ours.
        {"a queue of ours that holding brings down is not taken for the link's",
         {{0, 0, 150, 20, 40, false}, {100, 0, 250, 20, 200, true, false, 300},
          {350, 0, 210, 20, 120, true, false, 1500, 0, 0, 200}}},
        // 2 Mbit/s with 40 ms: 20 kB may be ours beyond a send. 32 kB cross in 128 ms, so a hold's
        // round trip of 168 ms is ours however long it lasts, and the least stays 40 ms.
        {"a hold's own round trip is never adopted on a slow link",
         {{0, 0, 8, 2, 40, false},
          {50, 0, 32, 2, 168, true, true, 1650, 6, 2, 20}}},
        // The link falls from 20 to 8 Mbit/s while we hold, our bytes at the allowance or above:
        // the kernel's rate stays at 20, marked app-limited, yet 8 Mbit/s carries 80 kB in 80 ms.
        {"a fall of the rate while our bytes fill the link is followed within a second",
         {{0, 0, 150, 20, 40, false, false, 0, 0, 20},
          {100, 30, 210, 20, 250, true, true, 1100, 20, 8, 80}}},
        // Another flow's queue or a longer route, 60 ms more, while our 100 kB in flight cross in
        // 40 ms: the link's within about a second.
        {"a round trip that our bytes in flight do not explain is the link's within a second",
         {{0, 0, 150, 20, 40, false}, {100, 150, 100, 20, 100, true, false, 1050},
          {1100, 150, 100, 20, 100, false, false, 0, 0, 0, 350}}},
        // A fall measured over a span that began before it (12 of the 8 Mbit/s) is not the
        // whole fall: as our queue drains the round trip comes down, and the next spans follow
        // the link to 8 Mbit/s.
        {"a fall measured in part is followed as our queue drains",
         {{0, 0, 150, 20, 40, false, false, 0, 0, 20},
          {100, 30, 210, 20, 250, true, true, 300, 20, 12, 120},
          {350, 30, 130, 20, 170, true, true, 500, 20, 8},
          {550, 30, 90, 20, 120, true, true, 900, 20, 8, 80}}},
        // A download's queue of 360 ms: we get a share of the link in proportion to our bytes
        // in it, so each cut of our allowance cuts what we deliver. The first fall is taken (it
        // might be the link's), the next, our own making, is not; the download's round trip
        // then becomes the least within a second.
        {"a share of the link that shrinks with our allowance does not shrink it further",
         {{0, 0, 150, 20, 40, false}, {100, 20, 200, 20, 400, true, true, 300, 10, 5, 50},
          {350, 20, 52, 20, 400, true, true, 1050, 10, 1.3, 50}, {1100, 20, 52, 20, 400, false, true, 0, 10, 1.3, 275}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkQueueGauge gauge;
        const auto start = LinkQueueGauge::TimePoint{} + 1h;
        double delivered = 1e6;  // bytes, as the kernel counts them since the connection began
        int last = 0;
        for (const auto& step : c.steps) {
            for (int at = step.atMs; at <= std::max(step.atMs, step.untilMs); at += 50) {
                delivered += step.deliveringMbit * 125'000 * (at - last) / 1000;
                last = at;
                const auto sample = sampleOf(step, step.deliveringMbit > 0 ? delivered : 0);
                EXPECT_EQ(gauge.mustWait(start + std::chrono::milliseconds(at), sample, std::uint64_t(step.sendKB * 1000)),
                          step.waits)
                    << "at " << at << " ms, allowance " << gauge.allowance().value_or(0) << " bytes";
            }
            if (step.allowanceKB > 0) {
                EXPECT_NEAR(double(gauge.allowance().value_or(0)) / 1000, step.allowanceKB, step.allowanceKB * 0.05)
                    << "after " << std::max(step.atMs, step.untilMs) << " ms";
            }
        }
    }
}

// A socket on BBR moves to a loss-based control; one on another control keeps it. Reno is built
// into every kernel and always allowed, so its row always runs; BBR's only where it is there.
TEST(LinkSample, ASocketOnBbrMovesToALossBasedControl) {
    std::string missing;
    for (std::string control : {"reno", "bbr"}) {
        SCOPED_TRACE(control);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, control.data(), socklen_t(control.size())) != 0) {
            ::close(fd);
            EXPECT_NE(control, "reno") << "reno refused";
            missing = control;
            continue;
        }
        const std::string after = avoidRoundTripProbes(fd);
        ::close(fd);
        if (control == "bbr") {
            EXPECT_TRUE(after == "cubic" || after == "reno") << after;
        } else {
            EXPECT_EQ(after, control);
        }
    }
    if (!missing.empty()) GTEST_SKIP() << missing << " is not available here (the other rows ran)";
}
