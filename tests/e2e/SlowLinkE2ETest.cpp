// The real host and test phone over links as phones have them: the host in a network namespace
// of its own (100.64.0.1 on "tailscale0"), the phone in another (100.64.0.2), joined by two
// vde switches and a wirefilter that adds 20 ms each way; the host's side sends through a token
// bucket with 300 ms of queue. Busy 1080p content at 60 fps; the phone pings and reports once a
// second and logs every frame's age (its receive time minus the capture time, one monotonic clock).
// Needs root; names carry the pid and a counter and are removed at the end.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "e2e/HostProgram.hpp"
#include "support/FakeTailscale.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TestDisplay.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t port = 7420;  // the namespace is the host's alone
constexpr double linkRoundTripMs = 40;
// Under the sanitizers frame ages say nothing about the link: one run checks that a session on
// a slow link works and ends cleanly, the rest is skipped.
#ifdef LUMETRA_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

double monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000 + double(ts.tv_nsec) / 1e6;
}

struct Frame {
    double receivedMs;
    double ageMs;
    bool key;
    double bytes;
};

std::vector<Frame> readFrames(const std::filesystem::path& file) {
    std::vector<Frame> frames;
    std::ifstream in(file);
    Frame f{};
    int key = 0;
    while (in >> f.receivedMs >> f.ageMs >> key >> f.bytes) {
        f.key = key != 0;
        frames.push_back(f);
    }
    return frames;
}

// The frames received in [from, to) on the monotonic clock.
std::vector<Frame> between(const std::vector<Frame>& frames, double from, double to) {
    std::vector<Frame> out;
    for (auto& f : frames)
        if (f.receivedMs >= from && f.receivedMs < to) out.push_back(f);
    return out;
}

double percentile(std::vector<Frame> frames, double p) {
    if (frames.empty()) return INFINITY;
    std::sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.ageMs < b.ageMs; });
    return frames[std::min(frames.size() - 1, size_t(p * double(frames.size())))].ageMs;
}

int keyframes(const std::vector<Frame>& frames) {
    return int(std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.key; }));
}

std::string summary(const std::vector<Frame>& frames) {
    std::ostringstream o;
    o.precision(0);
    o << std::fixed << frames.size() << " frames, " << keyframes(frames) << " key, age p50 " << percentile(frames, 0.5)
      << " ms p99 " << percentile(frames, 0.99) << " ms max " << percentile(frames, 1.0) << " ms";
    return o.str();
}

// The host's statistics lines ("… · N fps · sent/target Mbps · …"), one a second: sent and target.
// The host's bit rate changes, for a failure's message.
std::string bitrateChanges(const std::string& hostErrors) {
    std::string out;
    std::istringstream in(hostErrors);
    for (std::string line; std::getline(in, line);)
        if (line.find("bitrate -> ") != std::string::npos || line.find(" fps · ") != std::string::npos) out += line + "\n";
    return out;
}

std::vector<std::pair<double, double>> rates(const std::string& hostErrors) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(hostErrors);
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(" fps · ");
        if (at == std::string::npos) continue;
        double sent = 0, target = 0;
        if (std::sscanf(line.c_str() + at, " fps · %lf/%lf Mbps", &sent, &target) == 2) out.emplace_back(sent, target);
    }
    return out;
}

// Sent over target, summed over the statistics lines from the 10th second on.
double sentOverTarget(const std::string& hostErrors) {
    auto perSecond = rates(hostErrors);
    double sent = 0, target = 0;
    for (size_t i = 10; i < perSecond.size(); ++i) {
        sent += perSecond[i].first;
        target += perSecond[i].second;
    }
    return perSecond.size() > 15 ? sent / target : NAN;
}

class SlowLinkE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        display_ = useTestDisplay("xvfb_slow_link");
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(1920, 1080));
        static int made = 0;
        const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++made);
        hostNs_ = "lumetra-sh-" + id;
        phoneNs_ = "lumetra-sp-" + id;
        const std::string phoneTap = "lsp" + id;
        const auto sockets = home_.dir() / "vde";
        const std::string s = sockets.string();
        // The switches make their taps in the namespace they run in; the wirefilter joins them.
        auto made_ = commandLine(
            "set -e; exec 2>&1\nmkdir -p '" + s + "'\nip netns add " + hostNs_ + "\nip netns add " + phoneNs_ +
            "\nip netns exec " + hostNs_ + " vde_switch -s '" + s + "/h' -t tailscale0 -d -p '" + s + "/h.pid'" +
            "\nip netns exec " + phoneNs_ + " vde_switch -s '" + s + "/p' -t " + phoneTap + " -d -p '" + s + "/p.pid'" +
            "\nwirefilter -v '" + s + "/h:" + s + "/p' -d 20 --daemon --pidfile '" + s + "/w.pid'" +
            "\nip -n " + hostNs_ + " addr add 100.64.0.1/10 dev tailscale0\nip -n " + hostNs_ +
            " link set tailscale0 up\nip -n " + hostNs_ + " link set lo up\nip -n " + phoneNs_ +
            " addr add 100.64.0.2/10 dev " + phoneTap + "\nip -n " + phoneNs_ + " link set " + phoneTap +
            " up\nip -n " + phoneNs_ + " link set lo up\n" +
            // A loss-based congestion control as Debian's default is, whatever this machine
            // runs (BBR's round-trip probe pauses a busy stream for 200 ms every 10 s); cubic
            // itself may be refused in a namespace where only reno and bbr are allowed.
            "ip netns exec " + hostNs_ + " sysctl -qw net.ipv4.tcp_congestion_control=cubic 2>/dev/null || ip netns exec " +
            hostNs_ + " sysctl -qw net.ipv4.tcp_congestion_control=reno\necho ok");
        pidFiles_ = {sockets / "w.pid", sockets / "h.pid", sockets / "p.pid"};
        ASSERT_EQ(made_, "ok") << "could not make the link";
        tool_.setWhois("100.64.0.1", FakeTailscale::whoisFor("alice@example.com", "workstation"));
        tool_.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
    }
    void TearDown() override {
        for (auto& file : pidFiles_) {
            std::ifstream in(file);
            pid_t pid = 0;
            if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
        }
        if (!hostNs_.empty()) {
            (void)commandLine("ip netns del " + hostNs_ + " 2>/dev/null; ip netns del " + phoneNs_ + " 2>/dev/null");
        }
    }

    // The host's egress: `mbit` through a token bucket holding 300 ms; `verb` add or change.
    bool setRate(double mbit, const std::string& verb = "add") {
        return commandLine("ip netns exec " + hostNs_ + " tc qdisc " + verb + " dev tailscale0 root tbf rate " +
                           std::to_string(int(mbit * 1000)) + "kbit burst 16kb latency 300ms 2>&1; echo $?") == "0";
    }

    // Starts the host capped at `capMbps`, pairs the phone and connects it for `seconds`; the
    // phone's frame log is `frameLog_`. Returns the connected phone, or null.
    std::unique_ptr<Child> connectPhone(double capMbps, int seconds) {
        home_.writeSettings({{"rendezvous", false}, {"port", port}, {"bitrateMbps", capMbps}});
        host_ = home_.startHost({{"DISPLAY", display_},
                                 {"LUMETRA_TAILSCALE_DIRS", tool_.dir().string()},
                                 // every line: the statistics lines are read back from it
                                 {"LUMETRA_LOG_STDERR", "all"}},
                                {"ip", "netns", "exec", hostNs_});
        if (!host_->waitForOutput("pair within 5 minutes with:\n  ", 15s)) {
            ADD_FAILURE() << host_->output() << host_->errors();
            return nullptr;
        }
        auto out = host_->output();
        const std::string offer = "pair within 5 minutes with:\n  ";
        auto at = out.find(offer) + offer.size();
        auto link = out.substr(at, out.find('\n', at) - at);
        auto device = home_.dir() / "dev.json";
        auto pair = phone("pair", {"pair", link, "--name", "Test Phone", "--save", device.string()});
        if (pair->exitCode(15s) != 0) {
            ADD_FAILURE() << pair->output() << pair->errors();
            return nullptr;
        }
        startedMs_ = monotonicMs();
        return phone("phone", {"connect", "100.64.0.1:" + std::to_string(port), "--device", device.string(),
                               "--viewport", "1920", "1080", "1", "--seconds", std::to_string(seconds),
                               "--frame-log", frameLog_.string()});
    }
    std::unique_ptr<Child> phone(const std::string& name, std::vector<std::string> arguments) {
        return startPhone(home_.dir(), std::move(arguments), {"ip", "netns", "exec", phoneNs_}, name);
    }
    std::vector<Frame> finish(Child& phone, int seconds) {
        EXPECT_EQ(phone.exitCode(std::chrono::seconds(seconds + 20)), 0) << phone.output() << phone.errors();
        host_->signal(SIGTERM);
        EXPECT_EQ(host_->exitCode(10s), 0) << host_->errors();
        return readFrames(frameLog_);
    }

    std::string display_;
    HostHome home_;
    FakeTailscale tool_;
    std::string hostNs_, phoneNs_;
    std::vector<std::filesystem::path> pidFiles_;
    std::unique_ptr<Child> host_;
    std::filesystem::path frameLog_ = home_.dir() / "frames.txt";
    double startedMs_ = 0;
};

class SlowLinkRate : public SlowLinkE2E, public ::testing::WithParamInterface<double> {};

}  // namespace

// Once the start is behind (10 s), frames arrive fresh and key frames stay rare: late frames are
// dropped where they wait, not queued in the socket, and a drop asks for one key frame. The
// target falls below the cap of 12 here, and the sent rate follows it.
TEST_P(SlowLinkRate, FramesStayFreshAndKeyframesRare) {
    if (sanitized && GetParam() != 2.0) GTEST_SKIP() << "figures only without the sanitizers";
    constexpr int seconds = 25;
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(GetParam()));
    auto phone = connectPhone(12, seconds);
    ASSERT_TRUE(phone);
    auto all = finish(*phone, seconds);
    auto settled = between(all, startedMs_ + 10'000, INFINITY);
    ASSERT_GT(settled.size(), 100u) << summary(all);
    if (sanitized) return;
    EXPECT_LT(percentile(settled, 0.99), linkRoundTripMs + 200) << summary(settled);
    const double span = (settled.back().receivedMs - startedMs_ - 10'000) / 1000;
    EXPECT_LE(keyframes(settled), int(std::ceil(span))) << summary(settled);
    // The encoder keeps to the target it was lowered to (it once went on at 1.5 times it).
    const double ratio = sentOverTarget(host_->errors());
    EXPECT_LT(ratio, 1.1) << bitrateChanges(host_->errors());
    std::cout << GetParam() << " Mbit/s after 10 s: " << summary(settled) << ", sent/target " << ratio << "\n";
}

INSTANTIATE_TEST_SUITE_P(Mbits, SlowLinkRate, ::testing::Values(2.0, 4.0, 8.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Mbit"; });

struct RateCase {
    double linkMbit, capMbps;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.linkMbit << " Mbit/s, cap " << c.capMbps; }
class SteadyLink : public SlowLinkE2E, public ::testing::WithParamInterface<RateCase> {};

// On a steady fast link no frame waits and the sent rate is at most the target on average (the
// busy pattern needs less than the cap of 24 here).
TEST_P(SteadyLink, TheSentRateKeepsToTheTargetAndNoFrameWaits) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    constexpr int seconds = 25;
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(GetParam().linkMbit));
    auto phone = connectPhone(GetParam().capMbps, seconds);
    ASSERT_TRUE(phone);
    auto all = finish(*phone, seconds);
    auto settled = between(all, startedMs_ + 10'000, INFINITY);
    ASSERT_GT(settled.size(), 100u) << summary(all);
    EXPECT_LT(percentile(settled, 1.0), 200) << summary(settled) << "\n" << bitrateChanges(host_->errors());
    const double ratio = sentOverTarget(host_->errors());
    EXPECT_LT(ratio, 1.1) << bitrateChanges(host_->errors());
    std::cout << GetParam().linkMbit << " Mbit/s, cap " << GetParam().capMbps << ", after 10 s: " << summary(settled)
              << ", sent/target " << ratio << "\n";
}

INSTANTIATE_TEST_SUITE_P(Links, SteadyLink, ::testing::Values(RateCase{20, 24}), [](const auto& info) {
    return std::to_string(int(info.param.linkMbit)) + "MbitCap" + std::to_string(int(info.param.capMbps));
});

// When the link falls from 20 to 3 Mbit/s the picture is fresh again within 10 s (p99, as above:
// a key frame alone takes a good part of the 200 ms at 3 Mbit/s).
TEST_F(SlowLinkE2E, AfterTheLinkFallsFromTwentyToThreeMbitFramesAreFreshWithinTenSeconds) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    constexpr int seconds = 28;
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(20));
    auto phone = connectPhone(24, seconds);
    ASSERT_TRUE(phone);
    std::this_thread::sleep_for(12s);
    ASSERT_TRUE(setRate(3, "change"));
    const double droppedAt = monotonicMs();
    auto all = finish(*phone, seconds);
    auto after = between(all, droppedAt + 10'000, INFINITY);
    ASSERT_GT(after.size(), 30u) << summary(between(all, droppedAt, INFINITY));
    // Judged as on a steady link: 200 ms above the link's own round trip.
    EXPECT_LT(percentile(after, 0.99), linkRoundTripMs + 200) << summary(after);
    std::cout << "20 -> 3 Mbit/s, during the first 10 s: " << summary(between(all, droppedAt, droppedAt + 10'000))
              << "; afterwards: " << summary(after) << "\n";
}
