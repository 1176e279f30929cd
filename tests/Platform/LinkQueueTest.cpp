#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Net/LinkQueue.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

struct Step {
    int atMs;
    double unsentKB, inFlightKB;
    double rateMbit, roundTripMs;  // 0: the kernel had no figure
    bool waits;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

LinkSample sampleOf(const Step& s) {
    return {std::uint64_t(s.unsentKB * 1000), std::uint64_t(s.inFlightKB * 1000), std::uint64_t(s.rateMbit * 125'000),
            std::uint32_t(s.roundTripMs * 1000)};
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkQueueGauge gauge;
        const auto start = LinkQueueGauge::TimePoint{} + 1h;
        for (const auto& step : c.steps) {
            EXPECT_EQ(gauge.mustWait(start + std::chrono::milliseconds(step.atMs), sampleOf(step)), step.waits)
                << "at " << step.atMs << " ms, allowance " << gauge.allowance().value_or(0) << " bytes";
        }
    }
}
