// Should a capture share the application's X connection with input? Input posts an event and
// waits for the connection's sync (what every input flush does) while a capture reads 60 frames
// a second the way the display stream does: an MIT-SHM image of its rectangle per frame, DAMAGE
// events of a screen that changes all the time. Prints input's round-trip times with no
// capture, with the capture on the same connection, and with it on a private one.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/X11/SharedXDisplay.hpp"

using namespace lumetra;
using SteadyClock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The test suite's Xvfb, in a folder of our own; stopped by the destructor.
struct XServer {
    std::string dir;
    std::string display;
    bool start() {
        char templ[] = "/tmp/lumetra-xshare-bench-XXXXXX";
        if (!mkdtemp(templ)) return false;
        dir = templ;
        if (std::system((script() + " start xvfb " + dir + " >/dev/null").c_str()) != 0) return false;
        std::ifstream(dir + "/display") >> display;
        if (display.empty()) return false;
        setenv("DISPLAY", display.c_str(), 1);
        return true;
    }
    ~XServer() {
        if (dir.empty()) return;
        [[maybe_unused]] int rc = std::system((script() + " stop " + dir + " && rm -rf " + dir).c_str());
    }
    static std::string script() { return std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver"; }
};

xcb_screen_t* screenOf(SharedXDisplay& x) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(x.connection()));
    for (int i = 0; i < x.screenNumber() && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

// Another client that repaints small rectangles all over the captured one, all the time:
// `rects` of them every 2 ms (busy text and widgets give many damage rectangles).
class Painter {
public:
    Painter(int width, int height, int rects) : x_(SharedXDisplay::openPrivate()) {
        thread_ = std::thread([this, width, height, rects] {
            xcb_connection_t* c = x_->connection();
            xcb_screen_t* screen = screenOf(*x_);
            xcb_window_t window = xcb_generate_id(c);
            const uint32_t values[] = {0, 1};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, uint16_t(width), uint16_t(height),
                              0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(c, window);
            xcb_gcontext_t gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, window, 0, nullptr);
            for (uint32_t n = 0; !stop_; ++n) {
                uint32_t colour = (n * 2654435761u) & 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                // One request per rectangle: raw damage reports each drawing operation.
                for (int i = 0; i < rects; ++i) {
                    xcb_rectangle_t r{int16_t((n * 37 + uint32_t(i) * 97) % uint32_t(width - 40)),
                                      int16_t((n * 53 + uint32_t(i) * 61) % uint32_t(height - 20)), 40, 20};
                    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
                }
                x_->sync();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~Painter() {
        stop_ = true;
        thread_.join();
    }

private:
    std::shared_ptr<SharedXDisplay> x_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 60 frames a second of one rectangle, as the display stream reads them.
class Capture {
public:
    Capture(std::shared_ptr<SharedXDisplay> x, bool shared, int width, int height) : x_(std::move(x)) {
        xcb_connection_t* c = x_->connection();
        xcb_screen_t* screen = screenOf(*x_);
        size_t bytes = size_t(width) * size_t(height) * 4;
        int fd = memfd_create("lumetra-bench", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) return;
        data_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        bytes_ = bytes;
        seg_ = xcb_generate_id(c);
        xcb_shm_attach_fd(c, seg_, fd, 0);
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, screen->root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        const uint8_t damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        // On the shared connection its events come through the fan-out; on its own it reads them.
        if (shared) {
            events_ = x_->subscribe([this, damageEvent](const void* e) {
                if ((static_cast<const xcb_generic_event_t*>(e)->response_type & 0x7f) == damageEvent) ++damages_;
            });
        }
        thread_ = std::thread([this, c, screen, width, height, shared, damageEvent] {
            auto next = SteadyClock::now();
            while (!stop_) {
                if (!shared) {
                    while (auto* e = xcb_poll_for_event(c)) {
                        if ((e->response_type & 0x7f) == damageEvent) ++damages_;
                        std::free(e);
                    }
                }
                xcb_generic_error_t* error = nullptr;
                std::free(xcb_shm_get_image_reply(c,
                                                  xcb_shm_get_image(c, screen->root, 0, 0, uint16_t(width),
                                                                    uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                                    seg_, 0),
                                                  &error));
                std::free(error);
                ++frames_;
                next += std::chrono::microseconds(16'667);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Capture() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        events_.reset();
        xcb_damage_destroy(x_->connection(), damage_);
        xcb_shm_detach(x_->connection(), seg_);
        x_->sync();
        if (data_) munmap(data_, bytes_);
    }
    long frames() const { return frames_; }
    long damages() const { return damages_; }

private:
    std::shared_ptr<SharedXDisplay> x_;
    void* data_ = nullptr;
    size_t bytes_ = 0;
    uint32_t seg_ = 0, damage_ = 0;
    SharedXDisplay::Subscription events_;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0}, damages_{0};
    std::thread thread_;
};

// Pointer moves as input sends them, each followed by the sync of an input flush.
std::vector<double> inputRoundTrips(SharedXDisplay& x, double seconds) {
    xcb_connection_t* c = x.connection();
    xcb_window_t root = screenOf(x)->root;
    std::vector<double> times;
    auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; SteadyClock::now() < until; ++i) {
        auto start = SteadyClock::now();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(100 + i % 200), 300, 0);
        x.sync();
        times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(4));  // a phone sends moves about this often
    }
    return times;
}

void report(const char* what, const std::vector<double>& times, const Capture* capture, double seconds) {
    std::printf("  %-34s input p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms  (%zu moves", what, percentile(times, 0.5),
                percentile(times, 0.99), times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()),
                times.size());
    if (capture)
        std::printf(", %.0f frames/s, %.0f damage events/s", double(capture->frames()) / seconds,
                    double(capture->damages()) / seconds);
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    XServer server;
    if (!server.start()) {
        std::printf("cannot start Xvfb\n");
        return 1;
    }
    // The application's connection, its reader running as input's keyboard-map subscription has it.
    auto app = SharedXDisplay::open();
    if (!app) return 1;
    auto keymap = app->subscribe([](const void*) {});

    struct Run {
        int width, height, rects;
    };
    for (Run size : {Run{1920, 1080, 4}, Run{1920, 1080, 64}, Run{3840, 2160, 4}, Run{3840, 2160, 64}}) {
        std::printf("capture of %dx%d at 60 frames/s, %d rectangles repainted every 2 ms:\n", size.width, size.height,
                    size.rects);
        Painter painter(size.width, size.height, size.rects);
        report("no capture", inputRoundTrips(*app, seconds), nullptr, seconds);
        {
            Capture capture(app, true, size.width, size.height);
            auto times = inputRoundTrips(*app, seconds);
            report("capture on the shared connection", times, &capture, seconds);
        }
        {
            Capture capture(SharedXDisplay::openPrivate(app->name()), false, size.width, size.height);
            auto times = inputRoundTrips(*app, seconds);
            report("capture on a private connection", times, &capture, seconds);
        }
    }
    return 0;
}
