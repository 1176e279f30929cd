// A whole session on loopback, measured: a private Xvfb at 1920x1080 showing a pattern that
// moves every frame, a real HostSession on the real environment (60 fps cap, H.264), and the
// test phone in this process. Prints the time from hello to the first key frame, the
// capture-to-phone latency (a frame's presentation time is CLOCK_MONOTONIC microseconds, read
// here on the same clock), the frame rate held, and the host's CPU and peak memory. Prints
// figures only; it asserts nothing.
//
//   session_bench [--seconds N] [--width W --height H] [--fps F]   (default 10 s, 1920x1080, 60)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSession.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono;

namespace {

std::uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of one thread of this process, readable from any thread.
double threadCpuSeconds(pthread_t thread) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int width = 1920, height = 1080, fps = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::stod(argv[i + 1]);
        else if (a == "--width") width = std::stoi(argv[i + 1]);
        else if (a == "--height") height = std::stoi(argv[i + 1]);
        else if (a == "--fps") fps = std::stoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--width W --height H] [--fps F]\n", argv[0]);
            return 64;
        }
    }

    // A private X server, so the figures do not depend on (or disturb) anyone's desktop.
    lumetra::test::TempDir folder("lumetra-session-bench");
    if (!folder.ok()) return 1;
    const std::filesystem::path& dir = folder.path();
    // The host's files stay in the bench's folder.
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    std::string script = std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver";
    std::string display = commandLine(script + " start xvfb '" + dir.string() + "'");
    if (display.empty() || display[0] != ':') {
        std::fprintf(stderr, "could not start Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    struct StopServer {
        std::string command;
        ~StopServer() { [[maybe_unused]] int rc = std::system(command.c_str()); }
    } stopServer{script + " stop '" + dir.string() + "'"};
    if (!setScreenMode(width, height)) {
        std::fprintf(stderr, "could not set the screen to %dx%d\n", width, height);
        return 1;
    }

    int result = 0;
    {
        BusyPattern painter(width, height, fps);
        std::this_thread::sleep_for(milliseconds(300));

        HostConfig config;
        config.maxFrameRate = fps;
        LoopbackHost host(nullptr, config);
        if (!host.ok()) {
            std::fprintf(stderr, "listener failed\n");
            return 1;
        }
        auto phone = LoopbackPhone::connect(host.port());
        if (!phone) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }

        std::vector<double> latencies;
        std::vector<int> perSecond;
        int frames = 0, keyframes = 0, framesThisSecond = 0;
        std::optional<double> firstKeyframeMs;
        bool formatSeen = false, firstWasKey = false;
        std::uint32_t captureW = 0, captureH = 0;
        std::optional<phone::AnnexBRecorder> recorder;
        auto recording = dir / "bench.h264";
        recorder.emplace(recording.string());
        float lastRtt = 0;

        auto helloAt = steady_clock::now();
        auto cpuBefore = processCpuSeconds();
        auto phoneCpuBefore = threadCpuSeconds(pthread_self());
        auto painterCpuBefore = threadCpuSeconds(painter.thread());
        phone->keepReceived = false;
        phone->onMessage = [&](const Message& m) {
            if (auto* f = std::get_if<msg::VideoFrame>(&m)) {
                std::uint64_t now = monotonicMicros();
                if (frames == 0) firstWasKey = f->isKeyframe;
                ++frames;
                ++framesThisSecond;
                if (f->isKeyframe) ++keyframes;
                if (f->isKeyframe && formatSeen && !firstKeyframeMs)
                    firstKeyframeMs = duration<double, std::milli>(steady_clock::now() - helloAt).count();
                if (f->ptsMicros <= now) latencies.push_back(double(now - f->ptsMicros) / 1000);
                if (formatSeen) recorder->frame(*f);
            } else if (auto* v = std::get_if<msg::VideoFormat>(&m)) {
                formatSeen = true;
                recorder->format(*v);
            } else if (auto* d = std::get_if<msg::DisplayInfo>(&m)) {
                captureW = d->captureWidthPx;
                captureH = d->captureHeightPx;
            } else if (auto* p = std::get_if<msg::Pong>(&m)) {
                lastRtt = float(double(monotonicMicros() - p->sentMicros) / 1000);
            }
        };
        phone->send(LoopbackPhone::hello({std::uint32_t(width), std::uint32_t(height), 1}));

        auto end = helloAt + duration_cast<steady_clock::duration>(duration<double>(seconds));
        auto nextSecond = helloAt + std::chrono::seconds(1);
        std::uint32_t pingID = 0;
        while (steady_clock::now() < end && !phone->closed()) {
            phone->pollOnce(milliseconds(2));
            if (steady_clock::now() >= nextSecond) {
                perSecond.push_back(framesThisSecond);
                framesThisSecond = 0;
                nextSecond += std::chrono::seconds(1);
                phone->send(msg::Ping{++pingID, monotonicMicros()});
                phone->send(msg::ClientReport{lastRtt, std::uint16_t(perSecond.back())});
            }
        }
        double phoneCpu = threadCpuSeconds(pthread_self()) - phoneCpuBefore;
        double painterCpu = threadCpuSeconds(painter.thread()) - painterCpuBefore;
        double wall = duration<double>(steady_clock::now() - helloAt).count();
        double cpu = processCpuSeconds() - cpuBefore;
        phone->send(msg::Bye{});
        host.waitForClose(seconds > 0 ? milliseconds(2000) : milliseconds(0));
        recorder.reset();

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::string probe =
            commandLine("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                recording.string() + "'");

        // The first second includes start-up; the held rate is over the whole seconds after it.
        std::vector<int> held(perSecond.size() > 1 ? perSecond.begin() + 1 : perSecond.end(), perSecond.end());
        double heldAvg = 0;
        for (int n : held) heldAvg += n;
        if (!held.empty()) heldAvg /= double(held.size());
        int heldMin = held.empty() ? 0 : *std::min_element(held.begin(), held.end());

        std::printf("session bench: %dx%d busy content, %d fps cap, H.264, %.1f s on loopback\n", width, height, fps,
                    wall);
        std::printf("  capture size                 %ux%u\n", captureW, captureH);
        std::printf("  hello to first key frame     %.1f ms (aim <= 150)%s\n", firstKeyframeMs.value_or(-1),
                    firstWasKey ? "" : "  [first frame was not a key frame]");
        std::printf("  latency capture->phone       p50 %.1f ms (aim <= 16), p99 %.1f ms (aim <= 25), over %zu frames\n",
                    percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size());
        std::printf("  frames per second held       avg %.1f, min %d over %zu whole seconds (aim >= 59.5)\n", heldAvg,
                    heldMin, held.size());
        std::printf("  frames                       %d received, %d key frames, %s decoded by ffprobe\n", frames,
                    keyframes, probe.empty() ? "?" : probe.c_str());
        std::printf("  host CPU                     %.0f%% of one core (process %.2f s minus phone %.2f s and "
                    "painter %.2f s; the X server's own work not counted)\n",
                    100.0 * (cpu - phoneCpu - painterCpu) / wall, cpu, phoneCpu, painterCpu);
        std::printf("  peak memory                  %.1f MB resident (whole process, the phone's part small; aim <= 200)\n",
                    double(usage.ru_maxrss) / 1024.0);
        if (frames == 0) result = 1;
    }
    return result;
}
