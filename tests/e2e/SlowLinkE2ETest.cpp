// The real host and test phone over links as phones have them: the host in a network namespace
// of its own (100.64.0.1 on "tailscale0"), the phone in another (100.64.0.2), joined by two
// vde switches and a wirefilter that adds 20 ms each way (changed at run time through its
// management socket, which never reorders packets); the host's side sends through a token bucket
// with 300 ms of queue. Busy 1080p content at 60 fps; the phone pings and reports once a second
// and logs every frame's age (its receive time minus the capture time, one monotonic clock) and
// every ping's round trip. Needs root; names carry the pid and a counter and are removed at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "Platform/Net/LinkQueue.hpp"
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

// Debian's default control is cubic, and a download beside the host's stream runs cubic; a
// machine whose default is BBR allows only reno and bbr to a namespace's default, and reno
// beside cubic wins a smaller share than cubic beside cubic. So cubic is allowed while these
// tests run (the list is the whole machine's), and the list is put back after them.
class CubicAllowed : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) return;
        std::ifstream in(allowed);
        std::getline(in, before_);
        std::ifstream availableIn("/proc/sys/net/ipv4/tcp_available_congestion_control");
        std::string available;
        std::getline(availableIn, available);
        auto has = [](const std::string& list, const std::string& name) {
            std::istringstream words(list);
            for (std::string word; words >> word;) {
                if (word == name) return true;
            }
            return false;
        };
        if (before_.empty() || has(before_, "cubic") || !has(available, "cubic")) return;
        std::ofstream out(allowed);
        out << before_ << " cubic\n";
        changed_ = bool(out.flush());
    }
    void TearDown() override {
        if (!changed_) return;
        std::ofstream out(allowed);
        out << before_ << "\n";
    }

private:
    static constexpr const char* allowed = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
    std::string before_;
    bool changed_ = false;
};
[[maybe_unused]] auto* const cubicAllowed = ::testing::AddGlobalTestEnvironment(new CubicAllowed);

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

// The phone's pings: receive time and round trip in ms.
std::vector<std::pair<double, double>> readPings(const std::filesystem::path& file) {
    std::vector<std::pair<double, double>> pings;
    std::ifstream in(file);
    double at = 0, rtt = 0;
    while (in >> at >> rtt) pings.emplace_back(at, rtt);
    return pings;
}

// What a user sees of the picture in [from, to) (monotonic ms), and what the phone's pings measured.
struct Figures {
    double fps = 0, p50 = INFINITY, p99 = INFINITY, max = INFINITY, pingP90 = INFINITY, longestGap = 0;
    int secondsUnder15 = 0, frames = 0, keys = 0, fewestInASecond = 0;
};

Figures figuresOf(const std::vector<Frame>& all, const std::vector<std::pair<double, double>>& pings, double from,
                  double to) {
    Figures f;
    auto frames = between(all, from, to);
    const int seconds = int((to - from) / 1000);
    std::vector<int> perSecond(size_t(std::max(seconds, 1)), 0);
    for (auto& frame : frames) {
        auto at = size_t((frame.receivedMs - from) / 1000);
        if (at < perSecond.size()) ++perSecond[at];
    }
    f.secondsUnder15 = int(std::count_if(perSecond.begin(), perSecond.end(), [](int n) { return n < 15; }));
    f.fewestInASecond = *std::min_element(perSecond.begin(), perSecond.end());
    f.frames = int(frames.size());
    f.keys = keyframes(frames);
    f.fps = double(frames.size()) / ((to - from) / 1000);
    f.p50 = percentile(frames, 0.5);
    f.p99 = percentile(frames, 0.99);
    f.max = percentile(frames, 1.0);
    for (size_t i = 1; i < frames.size(); ++i)
        f.longestGap = std::max(f.longestGap, frames[i].receivedMs - frames[i - 1].receivedMs);
    std::vector<double> rtts;
    for (auto& [at, rtt] : pings)
        if (at >= from && at < to) rtts.push_back(rtt);
    std::sort(rtts.begin(), rtts.end());
    if (!rtts.empty()) f.pingP90 = rtts[std::min(rtts.size() - 1, size_t(0.9 * double(rtts.size())))];
    return f;
}

std::ostream& operator<<(std::ostream& o, const Figures& f) {
    auto flags = o.flags();
    auto precision = o.precision(1);
    o << std::fixed << f.fps << " fps, " << f.secondsUnder15 << " s under 15 frames, fewest " << f.fewestInASecond
      << " in a second, " << f.keys << " key, age p50 "
      << f.p50 << " ms p99 " << f.p99 << " ms max " << f.max << " ms, longest gap " << f.longestGap << " ms, ping p90 "
      << f.pingP90 << " ms";
    o.flags(flags);
    o.precision(precision);
    return o;
}

// The wirefilter's management console: one command a line, answered with a status line.
class WireConsole {
public:
    explicit WireConsole(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
        timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !answer()) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~WireConsole() {
        if (fd_ >= 0) ::close(fd_);
    }
    // "delay 20" (ms each way), "loss 100" (per cent each way).
    bool command(const std::string& line) {
        const std::string text = line + "\n";
        return fd_ >= 0 && ::write(fd_, text.data(), text.size()) == ssize_t(text.size()) && answer();
    }

private:
    // Up to the next prompt; true when the last status was a success.
    bool answer() {
        std::string got;
        char buffer[512];
        while (got.find("$ ") == std::string::npos) {
            auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            got.append(buffer, size_t(n));
        }
        return got.find("VDEwf") != std::string::npos && (got.find("1000 Success") != std::string::npos ||
                                                          got.find("VDE wirefilter") != std::string::npos);
    }
    int fd_ = -1;
};

// Runs `step(elapsed ms)` every `period` on a thread of its own until destroyed.
class Schedule {
public:
    Schedule(std::chrono::milliseconds period, std::function<void(double)> step)
        : thread_([this, period, step = std::move(step)] {
              const auto start = std::chrono::steady_clock::now();
              for (auto next = start; !stop_; next += period) {
                  step(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                  std::this_thread::sleep_until(next + period);
              }
          }) {}
    ~Schedule() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs `work` on a thread that lives in network namespace `ns` (only that thread moves).
std::thread inNamespace(const std::string& ns, std::function<void()> work) {
    return std::thread([ns, work = std::move(work)] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot enter " << ns;
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        work();
    });
}

// A bulk TCP download on the phone's link with a loss-based congestion control (cubic, else
// reno): from `senderNs`, forwarded by the host, to the phone; while it lives.
class CompetingDownload {
public:
    CompetingDownload(const std::string& senderNs, const std::string& phoneNs) {
        std::atomic<bool> listening{false};
        receiver_ = inNamespace(phoneNs, [this, &listening] {
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1, window = 16 << 20;
            ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // A window beyond the link's round trip and queue, as a download's grows to.
            ::setsockopt(server, SOL_SOCKET, SO_RCVBUFFORCE, &window, sizeof window);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(downloadPort);
            a.sin_addr.s_addr = htonl(0x64400002);  // 100.64.0.2
            bool ok = ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(server, 1) == 0;
            listening = true;
            int peer = ok ? ::accept(server, nullptr, nullptr) : -1;
            ::close(server);
            char buffer[65536];
            for (ssize_t n; peer >= 0 && (n = ::read(peer, buffer, sizeof buffer)) > 0;) received_ += std::uint64_t(n);
            if (peer >= 0) ::close(peer);
        });
        while (!listening) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        sender_ = inNamespace(senderNs, [this] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "cubic", 5) != 0)
                ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(downloadPort);
            a.sin_addr.s_addr = htonl(0x64400002);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "download: no connection";
            // After the connection (a loaded link may take longer than this for it): a send
            // that waits longer wakes to see whether to stop.
            timeval limit{0, 200'000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::vector<char> chunk(65536, 'x');
            while (!stop_) (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    ~CompetingDownload() {
        stop_ = true;
        sender_.join();
        receiver_.join();
    }
    double megabytes() const { return double(received_) / 1e6; }

private:
    static constexpr uint16_t downloadPort = 5201;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread receiver_, sender_;
};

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
        otherNs_ = "lumetra-so-" + id;
        phoneTap_ = "lsp" + id;
        const std::string& phoneTap = phoneTap_;
        const auto sockets = home_.dir() / "vde";
        const std::string s = sockets.string();
        // The switches make their taps in the namespace they run in; the wirefilter joins them.
        auto made_ = commandLine(
            "set -e; exec 2>&1\nmkdir -p '" + s + "'\nip netns add " + hostNs_ + "\nip netns add " + phoneNs_ +
            "\nip netns exec " + hostNs_ + " vde_switch -s '" + s + "/h' -t tailscale0 -d -p '" + s + "/h.pid'" +
            "\nip netns exec " + phoneNs_ + " vde_switch -s '" + s + "/p' -t " + phoneTap + " -d -p '" + s + "/p.pid'" +
            "\nwirefilter -v '" + s + "/h:" + s + "/p' -d 20 -M '" + s + "/w.console' --daemon --pidfile '" + s +
            "/w.pid'" +
            "\nip -n " + hostNs_ + " addr add 100.64.0.1/10 dev tailscale0\nip -n " + hostNs_ +
            " link set tailscale0 up\nip -n " + hostNs_ + " link set lo up\nip -n " + phoneNs_ +
            " addr add 100.64.0.2/10 dev " + phoneTap + "\nip -n " + phoneNs_ + " link set " + phoneTap +
            " up\nip -n " + phoneNs_ + " link set lo up\n" +
            // A loss-based congestion control as Debian's default is, whatever this machine
            // runs (BBR's round-trip probe pauses a busy stream for 200 ms every 10 s); cubic
            // itself may be refused in a namespace where only reno and bbr are allowed.
            "ip netns exec " + hostNs_ + " sysctl -qw net.ipv4.tcp_congestion_control=cubic 2>/dev/null || ip netns exec " +
            hostNs_ + " sysctl -qw net.ipv4.tcp_congestion_control=reno\n" +
            // Another computer behind the host's link (10.99.0.2), whose downloads the host
            // forwards through its token bucket: a local sender's queue there would be kept short
            // by the kernel's small-queue limit, as the host's own is.
            "ip netns add " + otherNs_ + "\nip link add ldh" + id + " type veth peer name ldo" + id +
            "\nip link set ldh" + id + " netns " + hostNs_ + "\nip link set ldo" + id + " netns " + otherNs_ +
            "\nip -n " + hostNs_ + " addr add 10.99.0.1/24 dev ldh" + id + "\nip -n " + hostNs_ + " link set ldh" + id +
            " up\nip -n " + otherNs_ + " addr add 10.99.0.2/24 dev ldo" + id + "\nip -n " + otherNs_ + " link set ldo" +
            id + " up\nip -n " + otherNs_ + " link set lo up\nip -n " + otherNs_ +
            " route add default via 10.99.0.1\nip netns exec " + hostNs_ + " sysctl -qw net.ipv4.ip_forward=1\nip -n " +
            phoneNs_ + " route add 10.99.0.0/24 via 100.64.0.1\necho ok");
        pidFiles_ = {sockets / "w.pid", sockets / "h.pid", sockets / "p.pid"};
        console_ = sockets / "w.console";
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
            (void)commandLine("ip netns del " + hostNs_ + " 2>/dev/null; ip netns del " + phoneNs_ + " 2>/dev/null; ip netns del " +
                              otherNs_ + " 2>/dev/null");
        }
    }

    // A token bucket's qdisc: `mbit` holding `queueMs`.
    static std::string tokenBucket(double mbit, int queueMs) {
        return "tbf rate " + std::to_string(int(mbit * 1000)) + "kbit burst " + std::to_string(std::max(16, int(mbit / 2))) +
               "kb latency " + std::to_string(queueMs) + "ms";
    }
    // The host's egress: `mbit` through a token bucket holding `queueMs`; `verb` add or change.
    bool setRate(double mbit, const std::string& verb = "add", int queueMs = 300) {
        return commandLine("ip netns exec " + hostNs_ + " tc qdisc " + verb + " dev tailscale0 root " +
                           tokenBucket(mbit, queueMs) + " 2>&1; echo $?") == "0";
    }
    // The bottleneck at the phone's end instead, as a Wi-Fi access point's: what reaches the
    // phone passes a token bucket of `mbit` holding `queueMs` (on an ifb its tap's ingress is
    // redirected to), and the host's own bucket is opened wide. Both the host's flow and a
    // download it forwards queue there as equals; in the host's own bucket, its local flow loses
    // each packet the full queue refuses at once, and the kernel then shrinks its window.
    bool bottleneckAtThePhone(double mbit, int queueMs) {
        const std::string ifb = phoneIfb();
        clearPhoneBottleneck();
        return setRate(1000, "change", queueMs) &&
               commandLine("set -e; exec 2>&1\nip -n " + phoneNs_ + " link add " + ifb + " type ifb\nip -n " + phoneNs_ +
                           " link set " + ifb + " up\nip netns exec " + phoneNs_ + " tc qdisc add dev " + ifb +
                           " root " + tokenBucket(mbit, queueMs) + "\nip netns exec " + phoneNs_ +
                           " tc qdisc add dev " + phoneTap_ +
                           " handle ffff: ingress\nip netns exec " + phoneNs_ + " tc filter add dev " + phoneTap_ +
                           " parent ffff: protocol ip u32 match u32 0 0 action mirred egress redirect dev " + ifb +
                           "\necho ok") == "ok";
    }
    // The phone's bottleneck (bottleneckAtThePhone) now carries `mbit`, holding 300 ms.
    bool setPhoneRate(double mbit) {
        return commandLine("ip netns exec " + phoneNs_ + " tc qdisc change dev " + phoneIfb() + " root " +
                           tokenBucket(mbit, 300) + " 2>&1; echo $?") == "0";
    }
    // The phone's ifb, named after its tap.
    std::string phoneIfb() const { return "lsi" + phoneTap_.substr(3); }
    // Removes what bottleneckAtThePhone made, if anything.
    void clearPhoneBottleneck() {
        const std::string ifb = phoneIfb();
        (void)commandLine("ip netns exec " + phoneNs_ + " tc qdisc del dev " + phoneTap_ + " ingress 2>/dev/null; ip -n " +
                          phoneNs_ + " link del " + ifb + " 2>/dev/null");
    }

    // The host's TCP congestion control ("bbr", "cubic"; cubic falls back to reno).
    bool useCongestionControl(const std::string& name) {
        return commandLine("ip netns exec " + hostNs_ + " sysctl -qw net.ipv4.tcp_congestion_control=" + name +
                           " 2>/dev/null && echo ok") == "ok";
    }
    WireConsole& wire() {
        if (!wire_) wire_ = std::make_unique<WireConsole>(console_);
        return *wire_;
    }

    // Starts the host capped at `capMbps`, pairs the phone and connects it for `seconds`, pinging
    // every `pingEvery` s; the phone's frame log is `frameLog_`. Returns the connected phone, or
    // null.
    std::unique_ptr<Child> connectPhone(double capMbps, int seconds, double pingEvery = 1) {
        home_.writeSettings({{"rendezvous", false}, {"port", port}, {"bitrateMbps", capMbps}});
        host_ = home_.startHost({{"DISPLAY", display_},
                                 {"LUMETRA_TAILSCALE_DIRS", tool_.dir().string()},
                                 // every line: the statistics lines are read back from it
                                 {"LUMETRA_LOG_STDERR", "all"}},
                                {"ip", "netns", "exec", hostNs_});
        // Paired once; a later session of the same test finds the host listening.
        auto device = home_.dir() / "dev.json";
        if (std::filesystem::exists(device)) {
            if (!host_->waitForOutput("listening on 100.64.0.1", 15s)) {
                ADD_FAILURE() << host_->output() << host_->errors();
                return nullptr;
            }
        } else {
            if (!host_->waitForOutput("pair within 5 minutes with:\n  ", 15s)) {
                ADD_FAILURE() << host_->output() << host_->errors();
                return nullptr;
            }
            auto out = host_->output();
            const std::string offer = "pair within 5 minutes with:\n  ";
            auto at = out.find(offer) + offer.size();
            auto link = out.substr(at, out.find('\n', at) - at);
            auto pair = phone("pair", {"pair", link, "--name", "Test Phone", "--save", device.string()});
            if (pair->exitCode(15s) != 0) {
                ADD_FAILURE() << pair->output() << pair->errors();
                return nullptr;
            }
        }
        startedMs_ = monotonicMs();
        return phone("phone", {"connect", "100.64.0.1:" + std::to_string(port), "--device", device.string(),
                               "--viewport", "1920", "1080", "1", "--seconds", std::to_string(seconds),
                               "--frame-log", frameLog_.string(), "--ping-log", pingLog_.string(),
                               "--ping-every", std::to_string(pingEvery)});
    }
    std::unique_ptr<Child> phone(const std::string& name, std::vector<std::string> arguments) {
        return startPhone(home_.dir(), std::move(arguments), {"ip", "netns", "exec", phoneNs_}, name);
    }
    std::vector<Frame> finish(Child& phone, int seconds) {
        EXPECT_EQ(phone.exitCode(std::chrono::seconds(seconds + 20)), 0) << phone.output() << phone.errors();
        host_->signal(SIGTERM);
        EXPECT_EQ(host_->exitCode(10s), 0) << host_->errors();
        // LUMETRA_SLOW_LINK_KEEP=DIR keeps each session's frame and ping logs and host lines there.
        if (const char* keep = std::getenv("LUMETRA_SLOW_LINK_KEEP")) {
            static int kept = 0;
            const auto stem = std::filesystem::path(keep) / ("session-" + std::to_string(++kept));
            std::filesystem::copy_file(frameLog_, stem.string() + ".frames", std::filesystem::copy_options::overwrite_existing);
            if (std::filesystem::exists(pingLog_)) {
                std::filesystem::copy_file(pingLog_, stem.string() + ".pings", std::filesystem::copy_options::overwrite_existing);
            }
            std::ofstream(stem.string() + ".host") << host_->errors();
        }
        return readFrames(frameLog_);
    }

    // How the link moves: each way's delay and loss in per cent, and the host's rate in Mbit/s
    // (none: as set), by the seconds since the phone started; and a competing download over a
    // span of the run.
    struct Shape {
        std::function<int(double)> delayMs = [](double) { return 20; };
        std::function<int(double)> lossPercent = [](double) { return 0; };
        std::function<double(double)> rateMbit;
        double downloadFrom = 0, downloadTo = 0;
        bool rateAtThePhone = false;  // rateMbit moves the phone's bottleneck (bottleneckAtThePhone)
        bool shared() const { return downloadTo > downloadFrom; }
    };

    // One session of `seconds` on the link as `shape` moves it (checked every 50 ms); the
    // figures are those of [from, to) s after the phone started, its frames `frames_`. `capMbps`
    // as connectPhone's.
    Figures runShaped(double capMbps, int seconds, const Shape& shape, double from, double to, double pingEvery = 1) {
        auto phone = connectPhone(capMbps, seconds, pingEvery);
        if (!phone) return {};
        const double started = startedMs_;
        {
            int delay = -1, loss = -1;
            double rate = -1;
            Schedule schedule(50ms, [&](double) {
                const double at = (monotonicMs() - started) / 1000;
                if (int d = shape.delayMs(at); d != delay && wire().command("delay " + std::to_string(d))) delay = d;
                if (int l = shape.lossPercent(at); l != loss && wire().command("loss " + std::to_string(l))) loss = l;
                if (shape.rateMbit) {
                    const double r = shape.rateMbit(at);
                    if (r != rate && (shape.rateAtThePhone ? setPhoneRate(r) : setRate(r, "change"))) rate = r;
                }
            });
            if (shape.downloadTo > shape.downloadFrom) {
                std::this_thread::sleep_for(std::chrono::duration<double>(shape.downloadFrom));
                CompetingDownload download(otherNs_, phoneNs_);
                std::this_thread::sleep_for(std::chrono::duration<double>(shape.downloadTo - shape.downloadFrom));
                std::cout << "the download took " << download.megabytes() << " MB\n";
            }
            (void)phone->wait(std::chrono::seconds(seconds + 20));  // the link moves until the phone ends
        }
        EXPECT_TRUE(wire().command("delay 20") && wire().command("loss 0"));
        frames_ = finish(*phone, 0);
        return figuresOf(frames_, readPings(pingLog_), started + from * 1000, started + to * 1000);
    }

    // A case of a moving link, judged against a steady baseline of the same run (20 Mbit/s,
    // 40 ms, cap 24, a loss-based TCP): the baseline runs first, then each case.
    struct MovingCase {
        std::string name;
        Shape shape;
        int seconds = 30, queueMs = 300;
        double from = 10, to = 30;
        double highestRoundTripMs = linkRoundTripMs;
        // Targets: fps against the baseline's (or at least `minFps`), seconds under 15 frames, ages.
        double fpsRatio = 0, minFps = 0;
        int under15 = 30;
        double p50 = INFINITY, p99 = INFINITY, max = INFINITY;
        bool atThePhone = false;  // the bottleneck at the phone's end (bottleneckAtThePhone)
        int leastEachSecond = 0;  // frames in every second of the span
    };

    void judgeAgainstABaseline(const std::vector<MovingCase>& cases) {
        BusyPattern pattern(1920, 1080, 60);
        ASSERT_TRUE(setRate(20));
        // Four pings a second where their p90 is judged: 20 s then hold 80 of them, not 20. A
        // phone's one a second stays elsewhere: after a long outage its retransmitted ping is
        // what wakes the host's backed-off TCP, and a phone that always has one unanswered
        // retransmits as late as the host.
        constexpr double pingEvery = 0.25;
        const auto baseline = runShaped(24, 30, {}, 10, 30, pingEvery);
        std::cout << "baseline, steady 20 Mbit/s with 40 ms: " << baseline << "\n";
        ASSERT_GT(baseline.frames, 300) << bitrateChanges(host_->errors());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.atThePhone) {
                ASSERT_TRUE(bottleneckAtThePhone(20, c.queueMs)) << "no ifb here";
            } else {
                clearPhoneBottleneck();
                ASSERT_TRUE(setRate(20, "change", c.queueMs));
            }
            const auto f = runShaped(24, c.seconds, c.shape, c.from, c.to, pingEvery);
            std::cout << c.name << ": " << f << " (fps " << f.fps / baseline.fps << " of the baseline's)\n";
            const std::string context = bitrateChanges(host_->errors());
            EXPECT_GE(f.fps, std::max(c.fpsRatio * baseline.fps, c.minFps)) << context;
            EXPECT_LE(f.secondsUnder15, c.under15) << context;
            EXPECT_GE(f.fewestInASecond, c.leastEachSecond) << context;
            EXPECT_LE(f.p50, c.p50) << context;
            EXPECT_LE(f.p99, c.p99) << context;
            EXPECT_LT(f.max, c.max) << context;
            // The pings' answers queue behind our bytes. Alone on the link those are at most
            // the allowance (the link's round trip and 40 ms) and a send: the link's round trip,
            // 40 ms and 100 ms. Beside a download, its queue fills the bottleneck's.
            EXPECT_LE(f.pingP90, c.highestRoundTripMs + ourQueueMs(c) + 100) << context;
        }
    }

    static double ourQueueMs(const MovingCase& c) {
        return c.shape.shared() ? c.queueMs : std::chrono::duration<double, std::milli>(LinkQueueGauge::queueAllowance).count();
    }

    std::string display_;
    HostHome home_;
    FakeTailscale tool_;
    std::string hostNs_, phoneNs_, otherNs_, phoneTap_;
    std::vector<std::filesystem::path> pidFiles_;
    std::unique_ptr<Child> host_;
    std::filesystem::path frameLog_ = home_.dir() / "frames.txt", pingLog_ = home_.dir() / "pings.txt";
    std::filesystem::path console_;
    std::unique_ptr<WireConsole> wire_;
    double startedMs_ = 0;
    std::vector<Frame> frames_;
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
    // The encoder's sent rate keeps to the target it was lowered to, not only the target.
    const double ratio = sentOverTarget(host_->errors());
    EXPECT_LT(ratio, 1.1) << bitrateChanges(host_->errors());
    std::cout << GetParam() << " Mbit/s after 10 s: " << summary(settled) << ", sent/target " << ratio << "\n";
}

INSTANTIATE_TEST_SUITE_P(Mbits, SlowLinkRate, ::testing::Values(2.0, 4.0, 8.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Mbit"; });

struct SteadyCase {
    std::string congestionControl;
    int seconds;
};
void PrintTo(const SteadyCase& c, std::ostream* os) { *os << c.congestionControl << " for " << c.seconds << " s"; }
class SteadyLink : public SlowLinkE2E, public ::testing::WithParamInterface<SteadyCase> {};

// On a steady 20 Mbit/s link no frame waits, whether the host's TCP is loss-based or BBR (whose
// round-trip probe shrinks the window every 10 s), and the sent rate is at most the target on
// average (the busy pattern needs less than the cap of 24 here).
TEST_P(SteadyLink, TheSentRateKeepsToTheTargetAndNoFrameWaits) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    const int seconds = GetParam().seconds;
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(20));
    if (GetParam().congestionControl == "bbr" && !useCongestionControl("bbr")) GTEST_SKIP() << "no BBR here";
    auto phone = connectPhone(24, seconds);
    ASSERT_TRUE(phone);
    if (GetParam().congestionControl == "bbr") {
        std::this_thread::sleep_for(3s);
        const auto session = commandLine("ip netns exec " + hostNs_ + " ss -tinH state established '( sport = :" +
                                         std::to_string(port) + " )'");
        EXPECT_EQ(session.find("bbr"), std::string::npos) << session;
        EXPECT_TRUE(session.find("cubic") != std::string::npos || session.find("reno") != std::string::npos) << session;
    }
    auto all = finish(*phone, seconds);
    auto settled = between(all, startedMs_ + 10'000, INFINITY);
    ASSERT_GT(settled.size(), 100u) << summary(all);
    EXPECT_LT(percentile(settled, 1.0), 200) << summary(settled) << "\n" << bitrateChanges(host_->errors());
    const double ratio = sentOverTarget(host_->errors());
    EXPECT_LT(ratio, 1.1) << bitrateChanges(host_->errors());
    std::cout << "20 Mbit/s, cap 24, " << GetParam().congestionControl << ", after 10 s: " << summary(settled)
              << ", sent/target " << ratio << "\n";
}

// With BBR as the system's control, the host's session moves to a loss-based one: BBR's
// round-trip probe (4 packets for 200 ms every 10 s) holds a frame caught in it for 300 ms.
INSTANTIATE_TEST_SUITE_P(Links, SteadyLink, ::testing::Values(SteadyCase{"cubic", 60}, SteadyCase{"bbr", 60}),
                         [](const auto& info) {
                             return std::string(info.param.congestionControl == "bbr" ? "TwentyMbitBbr"
                                                                                     : "TwentyMbitLossBased");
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

// The link's rate steps every 4 s (60 ms round trip, 300 ms of queue), down as far as 2 Mbit/s:
// after each fall the picture is under 300 ms old within 3 s and stays so to the step's end,
// and no frame waits in the bottleneck for long.
TEST_F(SlowLinkE2E, WhenTheRateStepsThePictureIsFreshWithinThreeSecondsOfEachFall) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    static constexpr double steps[] = {20, 8, 3, 12, 5, 25, 2, 10, 15, 4, 20, 6, 30, 8, 3};
    constexpr double first = 10, every = 4, fresh = 300, within = 3000;
    constexpr auto count = std::size(steps);
    const int seconds = int(first + every * double(count));
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(20));
    const Shape trace{.delayMs = [](double) { return 30; }, .rateMbit = [&](double at) {
                          return steps[size_t(std::clamp((at - first) / every, 0.0, double(count - 1)))];
                      }};
    const auto f = runShaped(24, seconds, trace, first, seconds);
    std::cout << "rate steps every 4 s: " << f << "\n";
    const std::string context = bitrateChanges(host_->errors());
    for (size_t i = 1; i < count; ++i) {
        if (steps[i] >= steps[i - 1]) continue;
        const double from = startedMs_ + (first + every * double(i)) * 1000, to = from + every * 1000;
        const auto step = between(frames_, from, to);
        // From the step's start to the last frame that was not fresh.
        double recovered = 0;
        for (auto& frame : step)
            if (frame.ageMs >= fresh) recovered = frame.receivedMs - from;
        const auto settled = between(step, from + within, to);
        std::cout << steps[i - 1] << " -> " << steps[i] << " Mbit/s: fresh after " << recovered << " ms; "
                  << summary(step) << "\n";
        EXPECT_LT(recovered, within) << steps[i - 1] << " -> " << steps[i] << " Mbit/s\n" << context;
        EXPECT_GE(settled.size(), 10u) << steps[i - 1] << " -> " << steps[i] << " Mbit/s: " << summary(step);
    }
    EXPECT_LT(f.max, 1500) << context;
    EXPECT_LE(f.p99, 600) << context;
}

// A steady link slower than the bit-rate controller's floor (1 Mbit/s, 40 ms, 300 ms of queue):
// our bytes keep to the allowance, so neither the picture nor the answers to the phone's pings
// wait in the bottleneck's queue.
TEST_F(SlowLinkE2E, OnALinkBelowTheLowestBitRateOurQueueStaysShort) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    constexpr int seconds = 40;
    BusyPattern pattern(1920, 1080, 60);
    // The kernel's token bucket as a router is set up by hand: a burst of 16000 bytes (after an
    // idle moment that much goes out at once, and reads as a faster link).
    ASSERT_EQ(commandLine("ip netns exec " + hostNs_ +
                          " tc qdisc add dev tailscale0 root tbf rate 1mbit burst 16000 latency 300ms 2>&1; echo $?"),
              "0");
    const auto f = runShaped(24, seconds, {}, 10, seconds, 0.25);
    std::cout << "steady 1 Mbit/s with 40 ms: " << f << "\n";
    const std::string context = bitrateChanges(host_->errors());
    EXPECT_LE(f.p99, 400) << context;
    EXPECT_LE(f.pingP90, 250) << context;
    EXPECT_GE(f.fps, 15) << context;
}

// A round trip the host did not cause (a Wi-Fi-like one, a longer route) slows the picture at
// most as much as the link must, and the phone's pings measure the link, not video queued ahead
// of their answers.
TEST_F(SlowLinkE2E, WhenTheRoundTripMovesThePictureKeepsUp) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    // Each way: 10 <-> 40 ms every 2 s; a drift from 20 to 60 and back over 30 s from 8 s on.
    auto alternating = [](double at) { return int(at / 2) % 2 == 0 ? 10 : 40; };
    auto drifting = [](double at) {
        const double x = std::clamp((at - 8) / 30, 0.0, 1.0);
        return int(std::lround(20 + 40 * (x < 0.5 ? 2 * x : 2 - 2 * x)));
    };
    auto routeLengthens = [](double at) { return at < 8 ? 10 : 50; };
    judgeAgainstABaseline({
        {"round trip 20 <-> 80 ms every 2 s", Shape{.delayMs = alternating}, 30, 300, 10, 30, 80, 0.85, 0, 2, INFINITY,
         300, 1000},
        {"drift 40 -> 120 -> 40 ms over 30 s", Shape{.delayMs = drifting}, 40, 300, 8, 38, 120, 0.85, 0, 2, INFINITY,
         300, 1000},
        // A longer route (a farther relay, a VPN coming up): 20 ms, then 100 from 8 s on. From
        // 2 s after the step the picture runs at the steady link's rate.
        {"route 20 -> 100 ms", Shape{.delayMs = routeLengthens}, 26, 300, 10, 26, 100, 0.95, 0, 0, INFINITY, INFINITY,
         INFINITY, false, 55},
    });
}

// A cubic download to the phone shares the bottleneck at the phone's end: the picture keeps its
// rate, and with a 300 ms queue the download's queue sets the frames' age.
TEST_F(SlowLinkE2E, WhenADownloadSharesTheLinkThePictureKeepsUp) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    const Shape download{.downloadFrom = 10, .downloadTo = 30};
    judgeAgainstABaseline({
        {"a download beside it, 50 ms queue", download, 32, 50, 10, 30, linkRoundTripMs, 0.7, 0, 3, INFINITY, 500,
         INFINITY, true},
        {"a download beside it, 300 ms queue, from 5 s into it", download, 32, 300, 15, 30, linkRoundTripMs, 0, 20, 3,
         700, INFINITY, INFINITY, true},
    });
}

// A cubic download to the phone from 1 s on a slower link at the phone's end (10 Mbit/s, 40 ms,
// 300 ms of queue), falling to 4 Mbit/s at 25 s. The download's queue makes the round trip, so
// the video's bytes in flight must grow with it: the gauge holds it to no less than the
// bit-rate controller asks (its floor here), at full frame rate at 10 Mbit/s. At 4 Mbit/s our
// share is what our congestion window wins back beside the download's after the losses of the
// fall (cubic against cubic, some 35 to 60 fps over the 30 s after it: the window takes 15 to
// 20 s to win its share back, and where the download's overflows cut it every few seconds it
// stays near 20 segments, 1 Mbit/s, for most of them). The gauge must neither starve it below
// that (a starved video ran at 18 fps here) nor queue what the window does not carry ahead of
// the pings' answers. Those wait in the download's queue (340 ms) and behind the losses there.
TEST_F(SlowLinkE2E, BesideADownloadOnASlowerLinkThePictureKeepsItsRate) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    constexpr int seconds = 60;
    constexpr double fall = 25;
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(20));
    ASSERT_TRUE(bottleneckAtThePhone(10, 300)) << "no ifb here";
    const Shape shape{.rateMbit = [](double at) { return at < fall ? 10.0 : 4.0; },
                      .downloadFrom = 1,
                      .downloadTo = seconds,
                      .rateAtThePhone = true};
    const auto atTen = runShaped(24, seconds, shape, 6, fall, 0.25);
    const auto pings = readPings(pingLog_);
    const auto atFour = figuresOf(frames_, pings, startedMs_ + (fall + 5) * 1000, startedMs_ + seconds * 1000);
    const auto atTheFall = figuresOf(frames_, pings, startedMs_ + fall * 1000, startedMs_ + (fall + 5) * 1000);
    std::cout << "beside a download at 10 Mbit/s: " << atTen << "\nin the 5 s after the fall: " << atTheFall
              << "\nat 4 Mbit/s: " << atFour << "\n";
    const std::string context = bitrateChanges(host_->errors());
    EXPECT_GE(atTen.fps, 50) << context;
    EXPECT_LE(atTen.pingP90, 500) << context;
    EXPECT_LT(atTen.max, 1500) << context;
    // The fall finds the bottleneck's queue full: 300 ms of it at 10 Mbit/s takes 750 ms at 4,
    // and what it drops is sent again only after that. A picture may be 2 s old there, never
    // frozen for longer.
    EXPECT_LT(atTheFall.max, 3000) << context;
    EXPECT_GE(atFour.fps, 25) << context;
    EXPECT_LE(atFour.pingP90, 700) << context;
    EXPECT_LT(atFour.max, 1500) << context;
}

// Outages as on a train: 300 ms every 5 s, then one of 2 s; the picture comes back each time
// and the session lives.
TEST_F(SlowLinkE2E, AfterOutagesThePictureComesBack) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(20));
    Shape outages{.lossPercent = [](double at) {
        const bool short_ = at >= 10 && at < 28 && std::fmod(at, 5.0) < 0.3;
        return short_ || (at >= 30 && at < 32) ? 100 : 0;
    }};
    const auto f = runShaped(24, 38, outages, 10, 38);
    std::cout << "300 ms outages every 5 s and one of 2 s: " << f << "\n";
    EXPECT_GE(f.fps, 45) << bitrateChanges(host_->errors());
    EXPECT_LE(f.secondsUnder15, 5) << bitrateChanges(host_->errors());
    EXPECT_LT(f.p50, linkRoundTripMs + 40);
}

// A fast link (200 Mbit/s, 2 ms): no frame waits, and the sent rate keeps to the target. The cap
// is 12, below what the busy pattern takes: at a cap of 24 the encoder, not the link, sets the
// rate (about 0.78 of it).
TEST_F(SlowLinkE2E, OnAFastLinkNoFrameWaits) {
    if (sanitized) GTEST_SKIP() << "figures only without the sanitizers";
    constexpr int seconds = 30;
    BusyPattern pattern(1920, 1080, 60);
    ASSERT_TRUE(setRate(200));
    ASSERT_TRUE(wire().command("delay 1"));
    const auto f = runShaped(12, seconds, Shape{.delayMs = [](double) { return 1; }}, 10, seconds);
    const double ratio = sentOverTarget(host_->errors());
    std::cout << "200 Mbit/s with 2 ms: " << f << ", sent/target " << ratio << "\n";
    EXPECT_GE(ratio, 0.89) << bitrateChanges(host_->errors());
    EXPECT_LT(ratio, 1.1) << bitrateChanges(host_->errors());
    EXPECT_LT(f.max, 100) << bitrateChanges(host_->errors());
    EXPECT_LT(f.longestGap, 200) << bitrateChanges(host_->errors());
}
