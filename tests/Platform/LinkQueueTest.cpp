#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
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
        // 3 Mbit/s with 40 ms carries 30 kB: within two rate windows the fall is the link's. Our
        // 60 kB cross it in 160 ms: a round trip of 180 ms is ours.
        {"after the rate falls the allowance follows within two windows",
         {{0, 0, 150, 20, 40, false}, {500, 0, 60, 3, 180, false}, {1500, 0, 60, 3, 180, false},
          {2600, 0, 60, 3, 180, true}, {2700, 0, 29, 3, 60, false}}},
        // A route that got longer is the link's round trip within a second where our bytes in
        // flight (175 kB cross in 70 ms, on top of the old 20) do not explain it, whatever the
        // round-trip windows still hold.
        {"a longer route stops counting as a queue within a second",
         {{0, 0, 100, 20, 20, false}, {1000, 0, 175, 20, 100, true, false, 1950},
          {2000, 0, 175, 20, 100, false, false, 0, 0, 0, 350}}},
        // 250 kB of ours cross in 100 ms, the link nearly full of ours: a round trip of 120 ms is
        // still the route's, and a shorter one after it is the link's again at once.
        {"a longer route with the link nearly full of ours is the link's within a second",
         {{0, 0, 100, 20, 20, false}, {1000, 0, 250, 20, 120, true, false, 1950},
          {2000, 0, 250, 20, 120, false, false, 0, 0, 0, 400}, {2050, 0, 140, 20, 20, false, false, 0, 0, 0, 150}}},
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
        // 250 kB cross in 100 ms, 210 kB in 84: round trips of 130 and 120 ms are above the least
        // and 40 ms, but ours.
        {"a queue of ours that holding brings down is not taken for the link's",
         {{0, 0, 150, 20, 40, false}, {100, 0, 250, 20, 130, true, false, 300},
          {350, 0, 210, 20, 120, true, false, 1500, 0, 0, 200}}},
        // 2 Mbit/s with 40 ms: 20 kB may be ours beyond a send. 32 kB cross in 128 ms, so a hold's
        // round trip of 160 ms is ours however long it lasts, and the least stays 40 ms.
        {"a hold's own round trip is never adopted on a slow link",
         {{0, 0, 8, 2, 40, false},
          {50, 0, 32, 2, 160, true, true, 1650, 6, 2, 20}}},
        // The link falls from 20 to 8 Mbit/s while we hold, our bytes at the allowance or above:
        // the kernel's rate stays at 20, marked app-limited, yet 8 Mbit/s carries 80 kB in 80 ms.
        // Our 210 kB in flight cross it in 210 ms: a round trip of 240 ms is ours.
        {"a fall of the rate while our bytes fill the link is followed within a second",
         {{0, 0, 150, 20, 40, false, false, 0, 0, 20},
          {100, 30, 210, 20, 240, true, true, 1100, 20, 8, 80}}},
        // Another flow's queue or a longer route, 60 ms more, while our 100 kB in flight cross in
        // 40 ms: the link's within about a second.
        {"a round trip that our bytes in flight do not explain is the link's within a second",
         {{0, 0, 150, 20, 40, false}, {100, 150, 100, 20, 100, true, false, 1050},
          {1100, 30, 100, 20, 100, false, false, 0, 0, 0, 350}}},
        // Unsent bytes wait for the window, which lets out its 100 kB in flight each 40 ms here
        // (2.6 kB in 40 ms at 700 ms): beyond that, or 4 kB, they are a queue of ours in the
        // socket, however much the allowance leaves. A send's own bytes are not held for.
        {"unsent bytes beyond what the window lets out in our queue's allowance wait",
         {{0, 0, 150, 20, 40, false}, {5, 90, 100, 20, 40, false}, {10, 0, 150, 10, 340, false},
          {15, 12, 45, 10, 700, true}, {20, 3, 45, 10, 700, false}, {25, 100, 45, 10, 700, false, false, 0, 100}}},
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
          {350, 20, 52, 20, 400, true, true, 1050, 10, 1.3, 50}, {1100, 4, 52, 20, 400, false, true, 0, 10, 1.3, 275}}},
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

namespace {

// A link as the connection meets it, a millisecond a step. The session hands a frame of
// `videoMbit` every 1/60 s; a frame that finds the one before still unwritten replaces it (the
// session drops it). The connection writes when no send is held, asks the gauge right after
// each write and then every 5 ms while the send is held (half a second at most). The bottleneck
// sends our bytes at our share of its rate, the route and another flow's queue add their delay
// to each acknowledgement, and the kernel's smoothed round trip moves an eighth of the way to
// each one; its delivery rate is the rate our bytes left the bottleneck at, the link's where
// more of ours waited behind them, else marked app-limited.
struct Link {
    std::function<double(double)> mbit;  // our share of the bottleneck, by the second
    std::function<double(double)> routeMs;
    std::function<double(double)> otherQueueMs = [](double) { return 0.0; };
    double videoMbit;
};

struct Run {
    std::vector<int> dropped;             // frames the gauge made the session drop, each second
    std::vector<double> allowanceKB;      // at each second's end
    std::vector<double> mostHeldKB;       // the most of ours in the socket, each second
};

Run drive(const Link& link, int seconds) {
    LinkQueueGauge gauge;
    const auto start = LinkQueueGauge::TimePoint{} + 1h;
    struct Chunk {
        double bytes;
        int writtenAt;
        double rate = 0;  // bytes a second it left at
        bool backlog = false;  // more of ours waited behind it
    };
    std::deque<Chunk> bottleneck;
    std::multimap<int, Chunk> acks;        // by arrival
    double written = 0, acked = 0, srtt = 0, owed = 0, deliveryRate = 0;
    bool appLimited = true;
    const double frameBytes = link.videoMbit * 125'000 / 60;
    bool pending = false, holding = false;
    int heldSince = 0, nextFrame = 0, frames = 0;
    Run run;
    run.dropped.assign(size_t(seconds), 0);
    run.allowanceKB.assign(size_t(seconds), 0);
    run.mostHeldKB.assign(size_t(seconds), 0);
    auto ask = [&](int t) {
        LinkSample sample;
        sample.inFlightBytes = std::uint64_t(written - acked);
        sample.deliveryRate = std::uint64_t(deliveryRate);
        sample.appLimited = appLimited;
        sample.roundTripMicros = std::uint32_t(srtt * 1000);
        sample.deliveredBytes = std::uint64_t(1e6 + acked);
        return gauge.mustWait(start + std::chrono::milliseconds(t), sample, std::uint64_t(frameBytes));
    };
    for (int t = 0; t < seconds * 1000; ++t) {
        const double at = t / 1000.0;
        const auto second = size_t(t / 1000);
        for (auto it = acks.begin(); it != acks.end() && it->first <= t; it = acks.erase(it)) {
            acked += it->second.bytes;
            deliveryRate = it->second.rate;
            appLimited = !it->second.backlog;
            const double sampleMs = t - it->second.writtenAt;
            srtt = srtt == 0 ? sampleMs : srtt + (sampleMs - srtt) / 8;
        }
        owed += link.mbit(at) * 125;
        const int arrival = t + int(std::lround(link.routeMs(at) + (link.otherQueueMs ? link.otherQueueMs(at) : 0)));
        double left = 0;
        std::vector<Chunk> gone;
        while (owed > 0 && !bottleneck.empty()) {
            auto& head = bottleneck.front();
            const double part = std::min(owed, head.bytes);
            gone.push_back({part, head.writtenAt});
            left += part;
            head.bytes -= part;
            owed -= part;
            if (head.bytes <= 0) bottleneck.pop_front();
        }
        for (auto& chunk : gone) {
            chunk.rate = left * 1000;
            chunk.backlog = !bottleneck.empty();
            acks.emplace(arrival, chunk);
        }
        if (bottleneck.empty()) owed = std::min(owed, 0.0);
        if (t >= nextFrame) {
            if (pending && t > 2000) ++run.dropped[second];
            pending = true;
            nextFrame = int(std::lround(1000.0 / 60 * ++frames));
        }
        if (holding && (t - heldSince) % 5 == 0 && (!ask(t) || t - heldSince >= 500)) holding = false;
        if (!holding && pending) {
            pending = false;
            written += frameBytes;
            bottleneck.push_back({frameBytes, t});
            if (ask(t)) {
                holding = true;
                heldSince = t;
            }
        }
        run.mostHeldKB[second] = std::max(run.mostHeldKB[second], (written - acked) / 1000);
        if (t % 1000 == 999) run.allowanceKB[second] = double(gauge.allowance().value_or(0)) / 1000;
    }
    return run;
}

std::function<double(double)> step(double before, double at, double after) {
    return [=](double t) { return t < at ? before : after; };
}
std::function<double(double)> steady(double value) {
    return [=](double) { return value; };
}

}  // namespace

// Fed as the connection feeds it, over links that move. Where the world moved (a longer
// route, another flow's queue) the gauge takes the new round trip within 2 s and the picture
// keeps its rate; where our own sending made the round trip (a queue of ours on a link slower
// than the video, a fall of the rate) it never takes it, and our queue stays within the floor.
TEST(LinkQueueGauge, FedAsTheConnectionFeedsItTellsTheWorldFromItsOwnQueue) {
    struct Row {
        std::string name;
        Link link;
        int seconds;
        int from;                 // judged from this second on
        double leastAllowanceKB;  // the allowance from `from` on is at least this, or this times
                                  // the allowance at second 9 where `grows`
        double mostAllowanceKB;   // and at most this
        double mostHeldKB;        // the most of ours in the socket from `from` on
        int mostDropped;          // frames dropped each second from `from` on
        bool grows = false;
    };
    // The video's frames are its rate over 60. A longer route at 12 Mbit/s of video holds 150 kB
    // in flight at 100 ms, 330 kB at 220 ms: above what the old round trip and 40 ms allow at
    // 20 Mbit/s (150 kB); at 5 Mbit/s, 3.5 Mbit/s of video holds 44 and 96 kB (38 kB allowed).
    // From 2 s after the step the allowance is that of the new round trip (140 or 260 ms with
    // the 40 of queue, for 60 before), and no frame waits.
    const std::vector<Row> rows = {
        {"a route 80 ms longer at 20 Mbit/s", {steady(20), step(20, 10, 100), {}, 12}, 22, 12, 140.0 / 60 * 0.9, 1e9, 1e9, 0, true},
        {"a route 200 ms longer at 20 Mbit/s", {steady(20), step(20, 10, 220), {}, 12}, 22, 12, 260.0 / 60 * 0.9, 1e9, 1e9, 0, true},
        {"a route 80 ms longer at 5 Mbit/s", {steady(5), step(20, 10, 100), {}, 3.5}, 22, 12, 140.0 / 60 * 0.9, 1e9, 1e9, 0, true},
        {"a route 200 ms longer at 5 Mbit/s", {steady(5), step(20, 10, 220), {}, 3.5}, 22, 12, 260.0 / 60 * 0.9, 1e9, 1e9, 0, true},
        // Another flow's queue, up to 300 ms over 3 s from 1 s on, our share half the link's 10 Mbit/s and
        // then 2 of 4: the video at 1.5 Mbit/s needs 64 kB in flight, far above what the first
        // round trip allows (50 kB at 10 Mbit/s, the floor at 2).
        {"another flow's queue beside the video",
         {[](double t) { return t < 1 ? 10 : t < 12 ? 5 : 2; }, steady(40),
          [](double t) { return std::clamp(100 * (t - 1), 0.0, 300.0); }, 1.5},
         25, 4, 60, 1e9, 1e9, 0},
        // The video asks more than the link carries: only the gauge bounds our queue, at the
        // floor and a send or two (3 kB each), and the round trip our queue makes (160 ms and
        // more) never becomes the link's.
        {"a link slower than the video", {steady(1), steady(40), {}, 1.5}, 30, 5, 0, 16.4 * 1.05, 16.4 + 3 * 3.2, 60},
        // The link falls from 20 to 4 Mbit/s under 12 Mbit/s of video: our queue makes the round
        // trip; the allowance follows the rate (4 Mbit/s and 80 ms: 40 kB) and stays there.
        {"a fall of the rate under a queue of ours", {step(20, 10, 4), steady(40), {}, 12}, 25, 13, 30, 50, 50 + 25 + 25, 60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto run = drive(row.link, row.seconds);
        std::ostringstream seen;
        for (size_t i = 0; i < run.dropped.size(); ++i)
            seen << i << ": " << run.dropped[i] << " dropped, allowance " << run.allowanceKB[i] << " kB, held up to "
                 << run.mostHeldKB[i] << " kB\n";
        SCOPED_TRACE(seen.str());
        for (int second = row.from; second < row.seconds; ++second) {
            const auto i = size_t(second);
            EXPECT_LE(run.dropped[i], row.mostDropped) << "second " << second;
            EXPECT_GE(run.allowanceKB[i], row.leastAllowanceKB * (row.grows ? run.allowanceKB[9] : 1)) << "second " << second;
            EXPECT_LE(run.allowanceKB[i], row.mostAllowanceKB) << "second " << second;
            EXPECT_LE(run.mostHeldKB[i], row.mostHeldKB) << "second " << second;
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

// Small writes go in segments far below the segment size (64 kB on loopback): what the kernel
// delivered is read in bytes, else a slow link's rate reads several times too fast and the
// allowance lets as much more of ours queue.
TEST(LinkSample, DeliveredBytesAreBytesNotSegmentsTimesTheirSize) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &size), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    constexpr int writes = 50, each = 100;
    const std::string bytes(each, 'x');
    std::string got;
    for (int i = 0; i < writes; ++i) {
        ASSERT_EQ(::write(client, bytes.data(), bytes.size()), ssize_t(each));
        char buffer[4096];
        while (got.size() < size_t((i + 1) * each)) {
            const auto n = ::read(peer, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            got.append(buffer, size_t(n));
        }
    }
    std::optional<LinkSample> sample;
    for (int i = 0; i < 200 && (!sample || sample->inFlightBytes > 0); ++i) {
        if (i > 0) ::usleep(10'000);
        sample = readLinkSample(client);
        ASSERT_TRUE(sample);
    }
    EXPECT_EQ(sample->inFlightBytes, 0u);
    EXPECT_EQ(sample->unsentBytes, 0u);
    EXPECT_NEAR(double(sample->deliveredBytes), double(writes * each), 2.0) << "segments: " << writes;
    ::close(peer);
    ::close(client);
    ::close(server);
}
