// The streamer on a real X server (the fixture's Xvfb): what it sends is decoded with libavcodec.
// Tests run in parallel on one server, so each owns a slot of the large screen, shows a window
// there and adds a RandR monitor around it: its own display, which nobody else draws into.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "LumetraHost/Capture/ScreenStreamer.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "Platform/Displays/Displays.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "StreamDecoder.hpp"
#include "StreamRecorder.hpp"
#include "support/TempDir.hpp"
#include "support/TestDisplay.hpp"
#include "support/VirtualDisplayWait.hpp"
#include "support/OpenDisplays.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

// The application's connection to the test's display.
ScreenStreamer::Environment onThisDisplay() {
    ScreenStreamer::Environment environment;
    environment.x = SharedXDisplay::open();
    return environment;
}

class TestScreen {
public:
    // Slots are 2000 x 1300 cells of the 6000 x 4000 test screen.
    TestScreen(int slot, std::uint16_t width, std::uint16_t height)
        : TestScreen(std::int16_t((slot % 3) * 2000), std::int16_t((slot / 3) * 1300), width, height, slot) {}
    // At a given place; `tag` keeps the monitor's name apart from other tests'.
    TestScreen(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, int tag)
        : x_(x), y_(y), width_(width), height_(height) {
        const int slot = tag;
        c_ = lumetra::connectX();
        if (xcb_connection_has_error(c_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;

        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {0, 1};  // black background, override-redirect
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, x_, y_, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);

        // libxcb-randr 1.15 computes a wrong length for SetMonitor (the connection closes with
        // "request length exceeded"), so the monitor is made by the xrandr tool.
        name_ = "LUMETRA-CAPTURE-" + std::to_string(getpid()) + "-" + std::to_string(slot);
        const std::string geometry = std::to_string(width) + "/" + std::to_string(width / 4) + "x" +
                                     std::to_string(height) + "/" + std::to_string(height / 4) + "+" +
                                     std::to_string(x_) + "+" + std::to_string(y_);
        const bool made = std::system(("xrandr --setmonitor " + name_ + " " + geometry + " none").c_str()) == 0;
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, std::uint16_t(name_.size()), name_.c_str()), nullptr);
        monitor_ = atom ? atom->atom : 0;
        free(atom);
        ok_ = made && monitor_ != 0;
        sync();
    }
    ~TestScreen() {
        if (xcb_connection_has_error(c_)) {
            xcb_disconnect(c_);
            return;
        }
        if (ok_) [[maybe_unused]] int rc = std::system(("xrandr --delmonitor " + name_).c_str());
        xcb_destroy_window(c_, window_);
        sync();
        xcb_disconnect(c_);
    }

    bool ok() const { return ok_; }
    // How the display list numbers a monitor without outputs.
    std::uint32_t displayID() const { return 0x80000000u | monitor_; }

    void fill(std::uint32_t rgb) { fillRect(0, 0, width_, height_, rgb); }
    void fillRect(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
        sync();
    }
    void movePointer(int x, int y) {
        xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, std::int16_t(x_ + x), std::int16_t(y_ + y));
        sync();
    }

private:
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    std::int16_t x_, y_;
    std::uint16_t width_, height_;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::string name_;
    xcb_atom_t monitor_ = 0;
    bool ok_ = false;
};

void record(ScreenStreamer& streamer, StreamRecorder& recorder) {
    streamer.onFormat = [&recorder](VideoCodec c, std::vector<Bytes> s) { recorder.format(c, std::move(s)); };
    streamer.onFrame = [&recorder](bool k, std::uint64_t p, Bytes d) { recorder.frame(k, p, std::move(d)); };
    streamer.onDisplayInfo = [&recorder](std::uint32_t w, std::uint32_t h, float wp, float hp) {
        recorder.displayInfo(w, h, wp, hp);
    };
}

class ScreenStreamerX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (useTestDisplay("xvfb_capture").empty()) GTEST_SKIP() << "no test X server";
    }

    std::shared_ptr<ScreenStreamer> startStreamer(const TestScreen& screen, StreamRecorder& recorder, Viewport view,
                                                  double scale = 1.0, bool showsCursor = false,
                                                  ScreenStreamer::Environment environment = {},
                                                  std::function<bool()> mayEncode = {}) {
        if (!environment.x) environment.x = SharedXDisplay::open();
        auto streamer = ScreenStreamer::create(screen.displayID(), showsCursor, view, scale, 60, VideoCodec::h264,
                                               4'000'000, std::move(environment));
        record(*streamer, recorder);
        streamer->mayEncode = std::move(mayEncode);
        std::promise<Status<ScreenStreamerError>> started;
        streamer->start([&](Status<ScreenStreamerError> s) { started.set_value(s); });
        auto status = started.get_future().get();
        EXPECT_TRUE(status) << (status ? "" : status.error().description());
        return status ? streamer : nullptr;
    }

    // Stops the streamer and waits until the capture queue did it.
    static void stopAndWait(ScreenStreamer& streamer) {
        streamer.stop();
        streamer.captureQueue().sync([] {});
    }
};

// Y of an 8-bit grey in BT.709 limited range.
int greyLuma(int v) { return 16 + (219 * v + 127) / 255; }

}  // namespace

TEST_F(ScreenStreamerX11, StreamsTheDisplayAtTheFittedSizeStartingWithADecodableKeyframe) {
    TestScreen screen(0, 1920, 1080);
    ASSERT_TRUE(screen.ok());
    screen.fill(0x808080);
    StreamRecorder recorder;
    auto streamer = startStreamer(screen, recorder, {1178, 736, 2});
    ASSERT_TRUE(streamer);
    ASSERT_GE(recorder.waitForFrames(1), 1u) << "the start's still key frame";
    for (int i = 0; i < 30; ++i) {
        screen.fillRect(std::int16_t(100 + i * 40), 300, 200, 200, 0xffffff);
        std::this_thread::sleep_for(20ms);
    }
    recorder.waitForFrames(10);
    stopAndWait(*streamer);

    auto infos = recorder.infos();
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().width, 1178u);
    EXPECT_EQ(infos.back().height, 662u);
    EXPECT_EQ(infos.back().widthPt, 1920.f);
    EXPECT_EQ(infos.back().heightPt, 1080.f);

    auto frames = recorder.frames();
    ASSERT_GE(frames.size(), 10u) << "moving content gives frames";
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_TRUE(frames[0].afterFormat);
    StreamDecoder decoder;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto decoded = decoder.decode(frames[i].parameterSets, frames[i].data);
        ASSERT_EQ(decoded.size(), 1u) << "frame " << i;
        EXPECT_EQ(decoded[0].width, 1178);
        EXPECT_EQ(decoded[0].height, 662);
        if (i == 0) {
            // Grey to every edge: the display's rectangle and nothing beside it (black).
            for (auto [x, y] : {std::pair{2, 2}, std::pair{1175, 2}, std::pair{2, 659}, std::pair{1175, 659}, std::pair{589, 100}}) {
                EXPECT_NEAR(decoded[0].lumaAt(x, y), greyLuma(0x80), 6) << "at " << x << "," << y;
            }
        }
    }
}

TEST_F(ScreenStreamerX11, StillScreenSendsNothingUntilAKeyframeIsAsked) {
    TestScreen screen(1, 800, 600);
    ASSERT_TRUE(screen.ok());
    screen.fill(0x404040);
    StreamRecorder recorder;
    auto streamer = startStreamer(screen, recorder, {0, 0, 1});
    ASSERT_TRUE(streamer);
    ASSERT_EQ(recorder.waitForFrames(1), 1u);
    std::this_thread::sleep_for(800ms);  // other tests keep drawing elsewhere on the screen
    EXPECT_EQ(recorder.frameCount(), 1u) << "nothing changed on this display";

    streamer->requestKeyframe();
    ASSERT_EQ(recorder.waitForFrames(2), 2u) << "the last frame is encoded again";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.frameCount(), 2u);
    auto again = recorder.frames()[1];
    EXPECT_TRUE(again.keyframe);
    EXPECT_TRUE(again.afterFormat);
    auto types = h264NalTypes(again.data);
    ASSERT_TRUE(types);
    EXPECT_EQ(std::count(types->begin(), types->end(), 5), long(types->size())) << "an IDR";
    StreamDecoder fresh;
    auto decoded = fresh.decode(again.parameterSets, again.data);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, 800);
    EXPECT_NEAR(decoded[0].lumaAt(400, 300), greyLuma(0x40), 6);
    stopAndWait(*streamer);
}

// A frame captured while the link has no room is not encoded; once there is room the newest
// one is, once, and as a frame that follows the last one sent (no key frame needed).
TEST_F(ScreenStreamerX11, WhileTheLinkIsFullFramesWaitAndTheNewestFollowsOnceThereIsRoom) {
    TestScreen screen(8, 800, 600);
    ASSERT_TRUE(screen.ok());
    screen.fill(0x404040);
    StreamRecorder recorder;
    std::atomic<bool> room{true};
    std::atomic<int> skipped{0};
    auto streamer = startStreamer(screen, recorder, {0, 0, 1}, 1.0, false, {}, [&] { return room.load(); });
    ASSERT_TRUE(streamer);
    ASSERT_EQ(recorder.waitForFrames(1), 1u);
    streamer->captureQueue().sync([&] { streamer->onDropped = [&] { ++skipped; }; });
    room = false;
    for (std::uint32_t grey : {0x606060u, 0x202020u}) screen.fill(grey);
    for (int i = 0; i < 200 && skipped < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(skipped.load(), 1);
    streamer->encodeSkipped();  // still no room
    std::this_thread::sleep_for(300ms);
    streamer->captureQueue().sync([] {});
    EXPECT_EQ(recorder.frameCount(), 1u);

    room = true;
    streamer->encodeSkipped();
    ASSERT_EQ(recorder.waitForFrames(2), 2u);
    streamer->encodeSkipped();  // nothing skipped since
    std::this_thread::sleep_for(300ms);
    streamer->captureQueue().sync([] {});
    EXPECT_EQ(recorder.frameCount(), 2u);
    auto frames = recorder.frames();
    EXPECT_FALSE(frames[1].keyframe);
    StreamDecoder decoder;
    ASSERT_EQ(decoder.decode(frames[0].parameterSets, frames[0].data).size(), 1u);
    auto decoded = decoder.decode(frames[1].parameterSets, frames[1].data);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_NEAR(decoded[0].lumaAt(400, 300), greyLuma(0x20), 6) << "the newest picture";
    stopAndWait(*streamer);
}

TEST_F(ScreenStreamerX11, ViewAndScaleChangesReconfigureWithAStillKeyframe) {
    TestScreen screen(2, 1280, 800);
    ASSERT_TRUE(screen.ok());
    screen.fill(0x606060);
    StreamRecorder recorder;
    const Viewport view{0, 0, 1};
    auto streamer = startStreamer(screen, recorder, view);
    ASSERT_TRUE(streamer);
    ASSERT_EQ(recorder.waitForFrames(1), 1u);
    const size_t infosAtStart = recorder.infos().size();

    streamer->update(view, false);  // same view: nothing
    streamer->setScale(1.0);        // same scale: nothing
    streamer->captureQueue().sync([] {});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.infos().size(), infosAtStart);
    EXPECT_EQ(recorder.frameCount(), 1u);

    struct Step {
        std::function<void()> change;
        int width, height;
    };
    const Step steps[] = {
        {[&] { streamer->update(view, true); }, 1280, 800},
        {[&] { streamer->setScale(0.5); }, 640, 400},
        {[&] { streamer->update({640, 640, 2}, false); }, 320, 200},  // fit 0.5 x scale 0.5
    };
    StreamDecoder decoder;
    decoder.decode(recorder.frames()[0].parameterSets, recorder.frames()[0].data);
    size_t expectedFrames = 1;
    for (const auto& step : steps) {
        step.change();
        ++expectedFrames;
        ASSERT_EQ(recorder.waitForFrames(expectedFrames), expectedFrames) << step.width;
        auto frame = recorder.frames().back();
        EXPECT_TRUE(frame.keyframe);
        EXPECT_TRUE(frame.afterFormat);
        EXPECT_EQ(recorder.infos().back().width, std::uint32_t(step.width));
        EXPECT_EQ(recorder.infos().back().height, std::uint32_t(step.height));
        auto decoded = decoder.decode(frame.parameterSets, frame.data);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].width, step.width);
        EXPECT_EQ(decoded[0].height, step.height);
    }
    stopAndWait(*streamer);
}

// Counts the encoder's "encoder <codec> <w>x<h> ..." lines: one per compression session made.
class EncoderRebuilds {
public:
    EncoderRebuilds() {
        Logger::setSinkForTesting([this](const LogRecord& r) {
            if (r.category == "encoder" && r.message.starts_with("encoder ")) ++count_;
        });
    }
    ~EncoderRebuilds() { Logger::setSinkForTesting(nullptr); }
    int count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
};

// A flood of view changes, as a phone sends setViewport: two sizes in turn, then the one to
// end on. The interval runs on a manual clock, so what is applied when is exact.
TEST_F(ScreenStreamerX11, ABurstOfViewChangesAppliesOnlyTheLastOnceTheIntervalIsOver) {
    struct Case {
        const char* name;
        Viewport last;
        size_t reconfigurations;
        int rebuilds;
    };
    const Case cases[] = {
        {"ends on a new size", {960, 600, 1}, 1, 1},
        {"ends where it started", {0, 0, 1}, 0, 0},
    };
    TestScreen screen(5, 1280, 800);
    ASSERT_TRUE(screen.ok());
    screen.fill(0x707070);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        StreamRecorder recorder;
        auto streamer = startStreamer(screen, recorder, {0, 0, 1}, 1.0, false, {&clock, {}});
        ASSERT_TRUE(streamer);
        ASSERT_EQ(recorder.waitForFrames(1), 1u);
        streamer->captureQueue().sync([] {});
        const size_t infosAtStart = recorder.infos().size();
        EncoderRebuilds rebuilds;

        for (int i = 0; i < 2000; ++i) streamer->update(i % 2 ? Viewport{640, 400, 1} : Viewport{1280, 800, 1}, false);
        streamer->update(c.last, false);
        streamer->captureQueue().sync([] {});
        EXPECT_EQ(recorder.infos().size(), infosAtStart) << "the start's reconfiguration was just now";

        clock.advance(ScreenStreamer::reconfigureInterval);
        ASSERT_EQ(recorder.waitForFrames(1 + c.reconfigurations), 1 + c.reconfigurations) << "each one's still";
        streamer->captureQueue().sync([] {});
        clock.advance(std::chrono::seconds(2));  // nothing more is due
        std::this_thread::sleep_for(200ms);
        stopAndWait(*streamer);

        EXPECT_EQ(recorder.infos().size() - infosAtStart, c.reconfigurations);
        EXPECT_EQ(rebuilds.count(), c.rebuilds);
        auto frames = recorder.frames();
        StreamDecoder decoder;
        std::vector<DecodedFrame> decoded;
        for (const auto& f : frames) decoded = decoder.decode(f.parameterSets, f.data);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].width, c.reconfigurations ? 960 : 1280);
        EXPECT_EQ(decoded[0].height, c.reconfigurations ? 600 : 800);
    }
}

TEST_F(ScreenStreamerX11, StopDropsTheReconfigurationsStillWaiting) {
    TestScreen screen(6, 1280, 800);
    ASSERT_TRUE(screen.ok());
    ManualClock clock;
    StreamRecorder recorder;
    auto streamer = startStreamer(screen, recorder, {0, 0, 1}, 1.0, false, {&clock, {}});
    ASSERT_TRUE(streamer);
    ASSERT_EQ(recorder.waitForFrames(1), 1u);
    const size_t infosAtStart = recorder.infos().size();

    // A different size each time, none of them a no-op; they wait for the interval.
    for (std::uint32_t i = 0; i < 500; ++i) streamer->update({320 + 2 * i, 200 + 2 * i, 1}, false);
    auto stopped = std::async(std::launch::async, [&] { stopAndWait(*streamer); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    clock.advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.infos().size(), infosAtStart) << "nothing was applied after stop";
    EXPECT_EQ(recorder.frameCount(), 1u);
}

// The capture's own queue of work: a configuration waiting for the capture thread is replaced
// by a newer one, which still comes after a still asked for in between.
TEST_F(ScreenStreamerX11, ADisplayStreamEndsOnItsLastConfigurationAndAnswersEveryCaller) {
    TestScreen screen(7, 640, 400);  // slot 7 is at (2000, 2600)
    ASSERT_TRUE(screen.ok());
    screen.fill(0x505050);
    auto queue = SerialQueue::create("capture-test");
    Mutex lock;
    std::vector<std::pair<int, int>> sizes;
    DisplayStream::Handlers handlers;
    handlers.onFrame = [&](PixelBuffer frame, std::int64_t) {
        LockGuard guard(lock);
        sizes.emplace_back(frame.width(), frame.height());
    };
    auto shape = [](std::uint32_t w, std::uint32_t h) {
        StreamConfiguration c;
        c.sourceX = 2000;
        c.sourceY = 2600;
        c.sourceWidth = 640;
        c.sourceHeight = 400;
        c.width = w;
        c.height = h;
        c.showsCursor = false;
        return c;
    };
    auto x = SharedXDisplay::open();
    ASSERT_TRUE(x);
    auto made = DisplayStream::create(*x, shape(640, 400), queue, handlers);
    ASSERT_TRUE(made);
    auto stream = std::move(made.value());
    ASSERT_TRUE(stream->startCapture());

    std::atomic<int> answered{0}, failed{0};
    auto answer = [&](Status<CaptureError> s) {
        ++answered;
        if (!s) ++failed;
    };
    std::promise<std::pair<int, int>> still;
    for (int i = 0; i < 200; ++i) stream->updateConfiguration(i % 2 ? shape(320, 200) : shape(640, 400), answer);
    stream->captureStill(shape(320, 200), [&](Result<PixelBuffer, CaptureError> r) {
        still.set_value(r ? std::pair{r.value().width(), r.value().height()} : std::pair{0, 0});
    });
    stream->updateConfiguration(shape(480, 300), answer);
    auto stillSize = still.get_future();
    ASSERT_EQ(stillSize.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stillSize.get(), (std::pair{320, 200}));
    for (int i = 0; i < 200 && answered < 201; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(answered.load(), 201);
    EXPECT_EQ(failed.load(), 0);

    {
        LockGuard guard(lock);
        sizes.clear();
    }
    screen.fillRect(10, 10, 100, 100, 0xffffff);
    for (int i = 0; i < 200; ++i) {
        {
            LockGuard guard(lock);
            if (!sizes.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        LockGuard guard(lock);
        ASSERT_FALSE(sizes.empty()) << "a change on the display gives a frame";
        EXPECT_EQ(sizes.back(), (std::pair{480, 300}));
    }

    // Stopped with work still waiting: every caller is told, none is left hanging.
    answered = 0;
    failed = 0;
    for (int i = 0; i < 50; ++i) stream->updateConfiguration(shape(320, 200), answer);
    stream->stopCapture();
    queue->sync([] {});
    EXPECT_EQ(answered.load(), 50);
    stream.reset();
}

TEST_F(ScreenStreamerX11, StopIsFinal) {
    TestScreen screen(3, 640, 480);
    ASSERT_TRUE(screen.ok());
    StreamRecorder recorder;
    auto streamer = startStreamer(screen, recorder, {0, 0, 1});
    ASSERT_TRUE(streamer);
    ASSERT_EQ(recorder.waitForFrames(1), 1u);
    stopAndWait(*streamer);
    const size_t infos = recorder.infos().size();

    screen.fill(0xffffff);
    streamer->requestKeyframe();
    streamer->update({320, 240, 1}, true);
    streamer->reconfigure();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(recorder.frameCount(), 1u);
    EXPECT_EQ(recorder.infos().size(), infos);
    std::promise<Status<ScreenStreamerError>> restarted;
    streamer->start([&](Status<ScreenStreamerError> s) { restarted.set_value(s); });
    EXPECT_FALSE(restarted.get_future().get()) << "a stopped streamer does not start again";
}

TEST_F(ScreenStreamerX11, PointerIsDrawnInOnlyWhenAsked) {
    TestScreen screen(4, 640, 400);
    ASSERT_TRUE(screen.ok());
    screen.movePointer(320, 200);
    StreamRecorder withCursor, without;
    auto a = startStreamer(screen, withCursor, {0, 0, 1}, 1.0, true);
    auto b = startStreamer(screen, without, {0, 0, 1}, 1.0, false);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(withCursor.waitForFrames(1), 1u);
    ASSERT_EQ(without.waitForFrames(1), 1u);

    // The brightest luma around (cx, cy) in the last of `frames`, decoded from the first.
    auto brightest = [](const std::vector<RecordedFrame>& frames, int cx, int cy) {
        StreamDecoder decoder;
        std::vector<DecodedFrame> decoded;
        for (const auto& f : frames) decoded = decoder.decode(f.parameterSets, f.data);
        if (decoded.size() != 1) return -1;
        int best = 0;
        for (int y = std::max(cy - 24, 0); y < std::min(cy + 24, decoded[0].height); ++y) {
            for (int x = std::max(cx - 24, 0); x < std::min(cx + 24, decoded[0].width); ++x) {
                best = std::max(best, decoded[0].lumaAt(x, y));
            }
        }
        return best;
    };
    EXPECT_GT(brightest(withCursor.frames(), 320, 200), 150) << "the pointer is drawn in";
    EXPECT_LT(brightest(without.frames(), 320, 200), 40) << "a black display without the pointer";

    screen.movePointer(100, 100);  // the screen itself does not change
    ASSERT_GE(withCursor.waitForFrames(2), 2u) << "a moved pointer is a change";
    EXPECT_GT(brightest(withCursor.frames(), 100, 100), 150);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(without.frameCount(), 1u);
    stopAndWait(*a);
    stopAndWait(*b);
}

TEST_F(ScreenStreamerX11, ADisplayReachingPastTheScreenIsCapturedWithTheRestBlack) {
    // 640 x 400 at (5700, 3800) on the 6000 x 4000 screen: only 300 x 200 of it exist.
    TestScreen screen(5700, 3800, 640, 400, 20);
    ASSERT_TRUE(screen.ok());
    screen.fill(0x808080);
    StreamRecorder recorder;
    auto streamer = startStreamer(screen, recorder, {0, 0, 1});
    ASSERT_TRUE(streamer);
    ASSERT_EQ(recorder.waitForFrames(1), 1u);
    stopAndWait(*streamer);
    StreamDecoder decoder;
    auto decoded = decoder.decode(recorder.frames()[0].parameterSets, recorder.frames()[0].data);
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].width, 640);
    ASSERT_EQ(decoded[0].height, 400);
    struct Probe {
        int x, y, luma;
    };
    for (const Probe& p : {Probe{150, 100, greyLuma(0x80)}, Probe{290, 190, greyLuma(0x80)}, Probe{450, 100, 16},
                           Probe{150, 300, 16}, Probe{600, 380, 16}}) {
        EXPECT_NEAR(decoded[0].lumaAt(p.x, p.y), p.luma, 6) << "at " << p.x << "," << p.y;
    }
}

// A test X server of the test's own, for tests that change the whole server or end it.
class PrivateXServer {
public:
    PrivateXServer() {
        if (!folder_.ok()) return;
        dir_ = folder_.string();
        if (std::system((script() + " start xvfb " + dir_ + " >/dev/null").c_str()) != 0) return;
        FILE* f = std::fopen((dir_ + "/display").c_str(), "r");
        if (!f) return;
        char text[32] = {};
        if (std::fgets(text, sizeof text, f)) display_ = text;
        std::fclose(f);
        display_.erase(display_.find_last_not_of("\n") + 1);
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~PrivateXServer() {
        stop();
    }
    bool ok() const { return !display_.empty(); }
    const std::string& directory() const { return dir_; }
    void stop() {
        if (!dir_.empty()) [[maybe_unused]] int rc = std::system((script() + " stop " + dir_).c_str());
    }

private:
    static std::string script() { return std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver"; }
    test::TempDir folder_{"lumetra-capture-x"};
    std::string dir_;
    std::string display_;
};

// A server of its own, since this test ends it.
TEST(ScreenStreamerLostServer, ACaptureWhoseServerGoesAwayReportsTheStop) {
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    std::promise<ScreenStreamerError> stopped;
    StreamRecorder recorder;
    std::shared_ptr<ScreenStreamer> streamer;
    {
        TestScreen screen(0, 640, 480);
        ASSERT_TRUE(screen.ok());
        streamer = ScreenStreamer::create(screen.displayID(), false, {0, 0, 1}, 1.0, 60, VideoCodec::h264, 2'000'000,
                                          onThisDisplay());
        streamer->onFrame = [&recorder](bool k, std::uint64_t p, Bytes d) { recorder.frame(k, p, std::move(d)); };
        streamer->onError = [&stopped](const ScreenStreamerError& e) { stopped.set_value(e); };
        std::promise<Status<ScreenStreamerError>> started;
        streamer->start([&](Status<ScreenStreamerError> s) { started.set_value(s); });
        ASSERT_TRUE(started.get_future().get());
        ASSERT_EQ(recorder.waitForFrames(1), 1u);
    }
    server.stop();
    auto reported = stopped.get_future();
    ASSERT_EQ(reported.wait_for(10s), std::future_status::ready) << "onError after the server went away";
    auto error = reported.get();
    EXPECT_EQ(error.code, ScreenStreamerError::Code::capture);
    EXPECT_EQ(error.capture.code, CaptureError::Code::connection);
    EXPECT_EQ(error.description(), "the X server connection was lost");
    streamer->stop();
    streamer->captureQueue().sync([] {});
}

// The virtual display as the display manager makes it on Xvfb (a monitor on a grown screen,
// two pixels per point) is found by its ID and reported in points, also after a streamer in the
// same process listed another server's displays (each streamer lists over its own connection).
TEST(ScreenStreamerVirtualDisplay, IsCapturedAtItsPixelsAndReportedInPoints) {
    if (!useTestDisplay("xvfb_capture").empty()) {
        StreamRecorder earlier;
        auto other = ScreenStreamer::create(0, false, {0, 0, 1}, 0.1, 60, VideoCodec::h264, 2'000'000, onThisDisplay());
        record(*other, earlier);
        std::promise<Status<ScreenStreamerError>> started;
        other->start([&](Status<ScreenStreamerError> s) { started.set_value(s); });
        ASSERT_TRUE(started.get_future().get());
        other->stop();
        other->captureQueue().sync([] {});
    }
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    setenv("XDG_STATE_HOME", server.directory().c_str(), 1);  // the arrangement snapshots
    // Xvfb starts at its largest size; a smaller mode leaves room to grow into.
    ASSERT_EQ(std::system("xrandr --newmode lumetra-capture-1920 173.00 1920 2048 2248 2576 1080 1083 1088 1120 && "
                          "xrandr --addmode screen lumetra-capture-1920 && "
                          "xrandr --output screen --mode lumetra-capture-1920 --fb 1920x1080"),
              0);
    auto manager = VirtualDisplayManager::create(test::openDisplays);
    auto id = test::acquireAndWait(*manager, "capture-test", 600, 400);
    ASSERT_TRUE(id);

    StreamRecorder recorder;
    auto streamer =
        ScreenStreamer::create(*id, false, {0, 0, 1}, 1.0, 60, VideoCodec::h264, 2'000'000, onThisDisplay());
    record(*streamer, recorder);
    std::promise<Status<ScreenStreamerError>> started;
    streamer->start([&](Status<ScreenStreamerError> s) { started.set_value(s); });
    auto status = started.get_future().get();
    ASSERT_TRUE(status) << status.error().description();
    ASSERT_EQ(recorder.waitForFrames(1), 1u);
    streamer->stop();
    streamer->captureQueue().sync([] {});

    auto info = recorder.infos().back();
    EXPECT_EQ(info.width, 1200u);
    EXPECT_EQ(info.height, 800u);
    EXPECT_EQ(info.widthPt, 600.f);
    EXPECT_EQ(info.heightPt, 400.f);
    StreamDecoder decoder;
    auto decoded = decoder.decode(recorder.frames()[0].parameterSets, recorder.frames()[0].data);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, 1200);
    EXPECT_EQ(decoded[0].height, 800);
    manager->queue().sync([&] { manager->release("capture-test"); });
}
