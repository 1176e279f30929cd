// Floods from a paired phone, measured against the real lumetra-host program in its loopback test
// mode on a private Xvfb showing moving content. After hello, each flood runs on a fresh host:
//   viewport  setViewport messages (two sizes in turn), 2,000/s
//   mouse     mouseMove messages, 32,000/s
//   key       key down/up (a lone Shift, which types nothing), 20,000/s
//   scroll    scroll changes of 30 points (a wheel click every other one), 20,000/s
//   text      text of one letter and one of 40 characters the keymap lacks (each typed on a key
//             bound for the moment, more of them than there are spare keys), 1,000/s
// while the phone pings every 100 ms. Prints per flood the pong round trip (p50/p99/max and the
// pings left unanswered), the video frames received, and the host's CPU and memory from /proc
// during the flood and after bye. Prints figures only; it asserts nothing.
//
//   flood_bench [--seconds N] [--only viewport|mouse|key|scroll|text]   (default 10 s each, all)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/FreePort.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TempDir.hpp"
#include "bench/support/HostProgramRun.hpp"
#include "bench/support/ProcessStats.hpp"

using namespace lumetra;
using bench::cpuSeconds;
using bench::statusKiB;
using namespace lumetra::test;
using namespace std::chrono;

namespace {

constexpr int screenW = 1280, screenH = 720;

std::uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// utime + stime of a process in seconds; -1 once it is gone.

// A "VmRSS:"-style line of /proc/PID/status in MB; -1 when absent.

struct Flood {
    std::string name;
    double perSecond;
    std::function<Message(std::uint64_t)> make;
};

struct Figures {
    bool ran = false;
    std::string failure;
    std::uint64_t sent = 0;
    double wall = 0;
    std::vector<double> rtts;
    std::uint32_t pings = 0;
    int frames = 0;
    double cpuDuring = 0, rssAtBye = 0, cpuAfterBye = 0, rssAfterBye = 0, peakRss = 0;
    bool closedEarly = false;
};

Figures runFlood(const Flood& flood, const std::filesystem::path& dir, const std::string& hostPath, double seconds) {
    Figures out;
    // Each flood gets a host of its own, with its own settings and state.
    auto run = bench::startHostProgram(dir / flood.name, hostPath);
    if (!run.failure.empty()) {
        out.failure = run.failure;
        return out;
    }
    auto& host = *run.host;
    const std::uint16_t port = run.port;
    auto phone = LoopbackPhone::connect(port);
    if (!phone) {
        out.failure = "connect failed";
        return out;
    }
    phone->keepReceived = false;
    std::map<std::uint32_t, std::uint64_t> outstanding;
    bool gotAck = false;
    phone->onMessage = [&](const Message& m) {
        if (std::get_if<msg::VideoFrame>(&m)) {
            ++out.frames;
        } else if (std::get_if<msg::HelloAck>(&m)) {
            gotAck = true;
        } else if (auto* p = std::get_if<msg::Pong>(&m)) {
            if (outstanding.erase(p->id)) out.rtts.push_back(double(monotonicMicros() - p->sentMicros) / 1000);
        }
    };
    phone->send(LoopbackPhone::hello({screenW, screenH, 1}));
    if (!phone->waitFor([&] { return gotAck; }, std::chrono::seconds(5))) {
        out.failure = "no helloAck";
        return out;
    }
    // The video is running before the flood starts.
    phone->waitFor([&] { return out.frames > 0; }, std::chrono::seconds(5));
    out.frames = 0;

    const pid_t pid = host.pid();
    const double cpuBefore = cpuSeconds(pid);
    const auto start = steady_clock::now();
    const auto end = start + duration_cast<steady_clock::duration>(duration<double>(seconds));
    auto nextPing = start;
    while (!phone->closed()) {
        auto now = steady_clock::now();
        if (now >= end) break;
        if (now >= nextPing) {
            std::uint64_t sent = monotonicMicros();
            outstanding[++out.pings] = sent;
            phone->send(msg::Ping{out.pings, sent});
            nextPing += milliseconds(100);
        }
        // Sent in small batches at the flood's rate, reading between them so the phone never
        // holds the host up.
        auto due = std::uint64_t(flood.perSecond * duration<double>(now - start).count());
        for (int batch = 0; out.sent < due && batch < 256; ++batch) phone->send(flood.make(out.sent++));
        phone->pollOnce(milliseconds(out.sent < due ? 0 : 1));
    }
    out.wall = duration<double>(steady_clock::now() - start).count();
    out.cpuDuring = (cpuSeconds(pid) - cpuBefore) / out.wall;
    // Pongs still on their way count when they come within a second; the rest stay unanswered.
    phone->waitFor([&] { return outstanding.empty(); }, std::chrono::seconds(1));
    out.closedEarly = phone->closed();
    phone->send(msg::Bye{});
    phone->drain(milliseconds(200));
    out.rssAtBye = double(statusKiB(pid, "VmRSS")) / 1024.0;
    const double cpuAtBye = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    out.cpuAfterBye = (cpuSeconds(pid) - cpuAtBye) / 3;
    out.rssAfterBye = double(statusKiB(pid, "VmRSS")) / 1024.0;
    out.peakRss = double(statusKiB(pid, "VmHWM")) / 1024.0;
    out.ran = true;
    host.stop();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::stod(argv[i + 1]);
        else if (a == "--only") only = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--only viewport|mouse|key|scroll|text]\n", argv[0]);
            return 64;
        }
    }

    TempDir folder("lumetra-flood-bench");
    if (!folder.ok()) return 1;
    const std::filesystem::path& dir = folder.path();
    bench::PrivateXServer xserver(dir, screenW, screenH);
    if (!xserver.ok()) return 1;

    const std::vector<Flood> floods = {
        {"viewport", 2000,
         [](std::uint64_t i) -> Message {
             return msg::SetViewport{i % 2 ? Viewport{1170, 2532, 3} : Viewport{2532, 1170, 3}};
         }},
        {"mouse", 32000,
         [](std::uint64_t i) -> Message { return msg::MouseMove{i % 2 ? 3.0f : -3.0f, i % 4 < 2 ? 1.0f : -1.0f}; }},
        // 56 is Shift: a lone modifier types nothing into the desktop.
        {"key", 20000, [](std::uint64_t i) -> Message { return msg::Key{56, i % 2 == 0, {}}; }},
        {"scroll", 20000,
         [](std::uint64_t i) -> Message {
             return msg::Scroll{0, i % 4 < 2 ? 30.0f : -30.0f, ScrollPhase::changed, MomentumPhase::none};
         }},
        {"text", 1000,
         [](std::uint64_t i) -> Message {
             char32_t c = U'\u4e00' + char32_t(i % 40);  // 一 and the 39 after it
             std::string text = "x";
             text += char(0xE0 | (c >> 12));
             text += char(0x80 | ((c >> 6) & 0x3F));
             text += char(0x80 | (c & 0x3F));
             return msg::Text{text};
         }},
    };

    BusyPattern painter(screenW, screenH, 30);
    std::this_thread::sleep_for(milliseconds(300));
    std::printf("flood bench: lumetra-host in loopback test mode, %dx%d busy content at 30 fps, %.0f s per flood, "
                "a ping every 100 ms\n", screenW, screenH, seconds);
    int result = 0;
    for (auto& flood : floods) {
        if (!only.empty() && only != flood.name) continue;
        Figures f = runFlood(flood, dir, LUMETRA_HOST_PROGRAM, seconds);
        if (!f.ran) {
            std::printf("  %-8s  failed: %s\n", flood.name.c_str(), f.failure.c_str());
            result = 1;
            continue;
        }
        std::size_t unanswered = f.pings - f.rtts.size();
        std::size_t over100 = std::size_t(std::count_if(f.rtts.begin(), f.rtts.end(), [](double r) { return r > 100; }));
        std::printf("  %-8s  %llu sent in %.1f s (%.0f/s)%s\n", flood.name.c_str(), (unsigned long long)f.sent, f.wall,
                    double(f.sent) / f.wall, f.closedEarly ? "  [the host closed the connection]" : "");
        std::printf("            pong RTT p50 %.1f ms, p99 %.1f ms, max %.1f ms; %zu of %u over 100 ms, %zu unanswered\n",
                    percentile(f.rtts, 0.5), percentile(f.rtts, 0.99), percentile(f.rtts, 1.0), over100, f.pings,
                    unanswered);
        std::printf("            video frames received %d (%.1f/s)\n", f.frames, double(f.frames) / f.wall);
        std::printf("            host CPU %.0f%% of a core during, %.0f%% in the 3 s after bye; RSS %.1f MB at bye, "
                    "%.1f MB 3 s later, peak %.1f MB\n",
                    100 * f.cpuDuring, 100 * f.cpuAfterBye, f.rssAtBye, f.rssAfterBye, f.peakRss);
        std::fflush(stdout);
    }
    return result;
}
