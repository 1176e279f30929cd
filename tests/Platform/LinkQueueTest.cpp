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
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

LinkSample sampleOf(const Step& s) {
    return {std::uint64_t(s.unsentKB * 1000), std::uint64_t(s.inFlightKB * 1000), std::uint64_t(s.rateMbit * 125'000),
            s.appLimited, std::uint32_t(s.roundTripMs * 1000)};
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
        // The old hold's fault: with nothing in flight the smoothed round trip stays high.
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
        // A route that got longer is the link's round trip once the old least is forgotten.
        {"a longer route stops counting as a queue after the round-trip windows",
         {{0, 0, 100, 20, 20, false}, {1000, 0, 250, 20, 100, true}, {11'000, 0, 250, 20, 100, true},
          {21'000, 0, 250, 20, 100, false}}},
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
        {"a queue of ours that holding brings down is not taken for the link's",
         {{0, 0, 150, 20, 40, false}, {100, 0, 250, 20, 200, true, false, 300}, {350, 0, 210, 20, 75, true, false, 1500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkQueueGauge gauge;
        const auto start = LinkQueueGauge::TimePoint{} + 1h;
        for (const auto& step : c.steps) {
            for (int at = step.atMs; at <= std::max(step.atMs, step.untilMs); at += 50) {
                EXPECT_EQ(gauge.mustWait(start + std::chrono::milliseconds(at), sampleOf(step), std::uint64_t(step.sendKB * 1000)),
                          step.waits)
                    << "at " << at << " ms, allowance " << gauge.allowance().value_or(0) << " bytes";
            }
        }
    }
}

// A socket on BBR moves to a loss-based control; one on another control keeps it.
TEST(LinkSample, ASocketOnBbrMovesToALossBasedControl) {
    for (std::string control : {"bbr", "reno"}) {
        SCOPED_TRACE(control);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, control.data(), socklen_t(control.size())) != 0) {
            ::close(fd);
            GTEST_SKIP() << control << " is not available here";
        }
        const std::string after = avoidRoundTripProbes(fd);
        ::close(fd);
        if (control == "bbr") {
            EXPECT_TRUE(after == "cubic" || after == "reno") << after;
        } else {
            EXPECT_EQ(after, control);
        }
    }
}
