// Capture and encode benchmark on a private Xvfb (1920x1080) with busy content: a large pattern
// scrolled across the whole screen 60 times a second by a separate process, so its CPU is not
// counted. Prints figures; asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LumetraHost/Capture/ScreenStreamer.hpp"
#include "Platform/Capture/DisplayStream.hpp"
#include "Platform/VideoCompression/CompressionSession.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int screenWidth = 1920, screenHeight = 1080;
constexpr int bitrate = 8'000'000;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Xvfb on a free display number; killed by the destructor.
struct XServer {
    pid_t pid = -1;
    std::string display;
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            setsid();
            const std::string fd = std::to_string(fds[1]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            const std::string screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten",
                   "tcp", "+extension", "RANDR", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buffer[16] = {};
        const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (n <= 0) return false;
        display = ":" + std::to_string(std::atoi(buffer));
        setenv("DISPLAY", display.c_str(), 1);
        return true;
    }
    ~XServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The moving content, in a child process: a 3840x1080 pixmap scrolled through a full-screen
// window. SIGSTOP pauses it (a still screen), SIGCONT resumes it.
pid_t startContent() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    xcb_connection_t* c = lumetra::connectX();
    if (xcb_connection_has_error(c)) _exit(1);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screenWidth, screenHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    const int pw = 2 * screenWidth;
    xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, window, std::uint16_t(pw), screenHeight);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    constexpr int rows = 16;
    std::vector<std::uint32_t> strip(size_t(pw) * rows);
    for (int y0 = 0; y0 < screenHeight; y0 += rows) {
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < pw; ++x) {
                const int yy = y0 + y;
                // Gradients with fine detail, like text and pictures together.
                const std::uint32_t r = std::uint32_t((x * 3) ^ yy) & 0xff;
                const std::uint32_t g = std::uint32_t(x + 2 * yy) & 0xff;
                const std::uint32_t b = ((x / 6 + yy / 9) % 3 == 0) ? 0xf0 : std::uint32_t((x * yy) >> 5) & 0xff;
                strip[size_t(y) * size_t(pw) + size_t(x)] = r << 16 | g << 8 | b;
            }
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, std::uint16_t(pw), rows, 0, std::int16_t(y0), 0,
                      screen->root_depth, std::uint32_t(strip.size() * 4), reinterpret_cast<std::uint8_t*>(strip.data()));
    }
    auto next = SteadyClock::now();
    for (int offset = 0;; offset = (offset + 7) % screenWidth) {
        xcb_copy_area(c, pixmap, window, gc, std::int16_t(offset), 0, 0, 0, screenWidth, screenHeight);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) _exit(0);
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
        if (SteadyClock::now() > next + 100ms) next = SteadyClock::now();  // resumed after a pause
    }
}

// ---- Stage timings: the platform pieces the streamer is made of ---------------------------------

struct StageRun {
    std::mutex lock;
    std::vector<double> grab, convert, encode;
    std::atomic<int> encoded{0};
    std::atomic<long> bytes{0};
};

void stageBenchmark(std::uint32_t width, std::uint32_t height, double seconds) {
    StageRun run;
    auto queue = SerialQueue::create("dev.lumetra.host.capture");
    EncoderSpecification spec;
    spec.enableLowLatencyRateControl = true;
    auto made = CompressionSession::create(CompressionCodec::h264, std::int32_t(width), std::int32_t(height), spec,
                                           [&](int status, EncodedSample* sample) {
                                               if (status != 0 || !sample) return;
                                               std::lock_guard guard(run.lock);
                                               run.encode.push_back(sample->encodeMillis);
                                               run.encoded++;
                                               run.bytes += long(sample->data.size());
                                           });
    if (!made) {
        std::printf("  encoder failed: %d\n", made.error());
        return;
    }
    auto session = std::move(made.value());
    // The video encoder's settings.
    (void)session->setProperty(CompressionProperty::realTime, true);
    (void)session->setProperty(CompressionProperty::allowFrameReordering, false);
    (void)session->setProperty(CompressionProperty::profileLevel, ProfileLevel::h264ConstrainedHighAutoLevel);
    (void)session->setProperty(CompressionProperty::expectedFrameRate, std::int64_t(60));
    (void)session->setProperty(CompressionProperty::maxKeyFrameInterval, std::int64_t(3600));
    (void)session->setProperty(CompressionProperty::maxKeyFrameIntervalDuration, std::int64_t(60));
    VideoEncoder::applyBitrate(bitrate, *session);
    if (session->prepareToEncodeFrames() != 0) return;

    std::atomic<bool> measuring{false}, first{true};
    StreamConfiguration config;
    config.sourceWidth = screenWidth;
    config.sourceHeight = screenHeight;
    config.width = width;
    config.height = height;
    config.maxFrameRate = 60;
    config.showsCursor = false;
    DisplayStream::Handlers handlers;
    handlers.onFrame = [&](PixelBuffer buffer, std::int64_t pts) {
        if (measuring) {
            std::lock_guard guard(run.lock);
            run.grab.push_back(buffer.timing.grabMillis);
            run.convert.push_back(buffer.timing.convertMillis);
        }
        (void)session->encodeFrame(buffer, pts, first.exchange(false));
    };
    auto x = SharedXDisplay::open();
    if (!x) {
        std::printf("  capture failed: cannot open the X display\n");
        return;
    }
    auto stream = DisplayStream::create(*x, config, queue, handlers);
    if (!stream) {
        std::printf("  capture failed: %s\n", stream.error().message.c_str());
        return;
    }
    (void)(*stream)->startCapture();
    std::this_thread::sleep_for(1s);
    {
        std::lock_guard guard(run.lock);
        run.encode.clear();
    }
    const int encodedBefore = run.encoded;
    const std::uint64_t replacedBefore = session->framesReplaced();
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = SteadyClock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double wall = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const int frames = run.encoded - encodedBefore;
    const std::uint64_t replaced = session->framesReplaced() - replacedBefore;
    (*stream)->stopCapture();
    queue->sync([] {});
    session->completeFrames();

    std::lock_guard guard(run.lock);
    std::vector<double> both(run.grab.size());
    for (size_t i = 0; i < both.size(); ++i) both[i] = run.grab[i] + run.convert[i];
    std::printf("  %ux%u from %dx%d, %s, %d Mbps\n", width, height, screenWidth, screenHeight,
                session->encoderName().c_str(), bitrate / 1'000'000);
    std::printf("    capture     p50 %6.2f ms   p99 %6.2f ms\n", percentile(run.grab, 0.5), percentile(run.grab, 0.99));
    std::printf("    conversion  p50 %6.2f ms   p99 %6.2f ms\n", percentile(run.convert, 0.5),
                percentile(run.convert, 0.99));
    std::printf("    capture+conversion p50 %6.2f ms   p99 %6.2f ms   (aim p50 <= 6 ms)\n", percentile(both, 0.5),
                percentile(both, 0.99));
    std::printf("    encode      p50 %6.2f ms   p99 %6.2f ms   (aim at 1080p: p50 <= 9, p99 <= 14)\n",
                percentile(run.encode, 0.5), percentile(run.encode, 0.99));
    std::printf("    held %.1f fps (%d frames in %.1f s, %llu replaced while the encoder was busy), %.0f kbit/s\n",
                double(frames) / wall, frames, wall, static_cast<unsigned long long>(replaced),
                double(run.bytes) * 8 / 1000 / (wall + 1));
    std::printf("    CPU %.0f%% of a core, %.2f ms per frame\n", 100 * cpu / wall, frames ? 1000 * cpu / frames : 0.0);
}

// ---- The streamer as a whole ------------------------------------------------------------------

struct StreamerRun {
    int frames = 0;
    double wall = 0, cpu = 0;
};

StreamerRun runStreamer(bool showsCursor, double seconds, Viewport view = {0, 0, 1}) {
    std::atomic<int> frames{0};
    ScreenStreamer::Environment environment;
    environment.x = SharedXDisplay::open();
    auto streamer = ScreenStreamer::create(0, showsCursor, view, 1.0, 60, VideoCodec::h264, bitrate, environment);
    streamer->onFrame = [&](bool, std::uint64_t, Bytes) { frames++; };
    std::promise<Status<ScreenStreamerError>> started;
    streamer->start([&](Status<ScreenStreamerError> s) { started.set_value(s); });
    auto status = started.get_future().get();
    if (!status) {
        std::printf("  streamer failed: %s\n", status.error().description().c_str());
        return {};
    }
    std::this_thread::sleep_for(1s);  // the start and its still frame
    const int before = frames;
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    StreamerRun run;
    run.wall = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
    run.cpu = cpuSeconds() - cpuBefore;
    run.frames = frames - before;
    streamer->stop();
    streamer->captureQueue().sync([] {});
    return run;
}

struct FfmpegRun {
    int frames = 0;
    double wall = 0, cpu = 0;
    bool ok = false;
};

FfmpegRun runFfmpeg(const std::string& display, double seconds) {
    FfmpegRun run;
    int err[2];
    if (pipe(err) != 0) return run;
    const auto start = SteadyClock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        const std::string size = std::to_string(screenWidth) + "x" + std::to_string(screenHeight);
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-stats_period", "0.1", "-f", "x11grab", "-framerate", "60", "-video_size", size.c_str(),
               "-i", display.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-f", "null",
               "-", nullptr);
        _exit(127);
    }
    close(err[1]);
    std::mutex outputLock;
    std::string output;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(err[0], buffer, sizeof buffer)) > 0) {
            std::lock_guard guard(outputLock);
            output.append(buffer, size_t(n));
        }
    });
    // Count from one second in, like our runs: the frame counter then (stats come every 0.1 s),
    // and at the end.
    auto frameCount = [&] {
        std::lock_guard guard(outputLock);
        const size_t at = output.rfind("frame=");
        return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + 6);
    };
    std::this_thread::sleep_for(1s);
    const int startFrames = frameCount();
    const auto measured = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    reader.join();
    close(err[0]);
    run.wall = std::chrono::duration<double>(SteadyClock::now() - measured).count();
    run.frames = frameCount() - startFrames;
    const double totalWall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Its CPU is only known for the whole run; count the measured share of it.
    run.cpu = cpu * run.wall / totalWall;
    run.ok = run.frames > 0;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    XServer server;
    if (!server.start()) {
        std::printf("could not start Xvfb\n");
        return 1;
    }
    const pid_t content = startContent();  // before any thread of ours exists
    std::this_thread::sleep_for(1500ms);
    std::printf("capture benchmark on Xvfb %s, %dx%d, busy content at 60 fps, %u cores, %.0f s per run\n",
                server.display.c_str(), screenWidth, screenHeight, std::thread::hardware_concurrency(), seconds);

    std::printf("\nper frame, busy content:\n");
    stageBenchmark(1178, 736, seconds);
    stageBenchmark(1920, 1080, seconds);

    std::printf("\nside by side, full 1080p, same display and content:\n");
    auto ffmpeg = runFfmpeg(server.display, seconds);
    auto ours = runStreamer(false, seconds);
    if (ffmpeg.ok && ours.frames > 0) {
        const double ffFps = ffmpeg.frames / ffmpeg.wall, ourFps = ours.frames / ours.wall;
        const double ffCpuFrame = ffmpeg.cpu / ffmpeg.frames, ourCpuFrame = ours.cpu / ours.frames;
        std::printf("  ffmpeg x11grab + libx264 ultrafast zerolatency: %.1f fps, %.2f ms CPU per frame\n", ffFps,
                    1000 * ffCpuFrame);
        std::printf("  streamer (libx264 ultrafast zerolatency, %d Mbps): %.1f fps, %.2f ms CPU per frame\n",
                    bitrate / 1'000'000, ourFps, 1000 * ourCpuFrame);
        std::printf("  ratio fps (ours / ffmpeg): %.2f\n", ourFps / ffFps);
        std::printf("  ratio CPU per frame (ours / ffmpeg): %.2f\n", ourCpuFrame / ffCpuFrame);
        std::printf("  ratio frames per CPU-second (ours / ffmpeg): %.2f   (aim >= 1.3)\n", ffCpuFrame / ourCpuFrame);
    } else {
        std::printf("  ffmpeg run failed or no frames (ffmpeg %d frames, ours %d)\n", ffmpeg.frames, ours.frames);
    }

    std::printf("\nidle screen (content paused):\n");
    kill(content, SIGSTOP);
    std::this_thread::sleep_for(300ms);
    for (bool cursor : {false, true}) {
        auto idle = runStreamer(cursor, seconds);
        std::printf("  %s: %d frames, CPU %.2f%% of a core   (aim < 5%%)\n",
                    cursor ? "pointer drawn in" : "no pointer", idle.frames,
                    idle.wall > 0 ? 100 * idle.cpu / idle.wall : 0.0);
    }
    kill(content, SIGKILL);
    waitpid(content, nullptr, 0);
    return 0;
}
