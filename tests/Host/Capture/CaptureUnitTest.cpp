// Pieces of capture that need no X server: the Annex-B conversion, the capture-size rule,
// colour conversion, the pointer overlay, and the display search on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "LumetraHost/Capture/ScreenStreamer.hpp"
#include "Platform/Capture/FrameConverter.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/VideoCompression/AnnexB.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

// ---- Annex-B to parameter sets and length-prefixed units ----------------------------------------

TEST(AnnexB, SplitsParameterSetsDropsSeiAndPrefixesLengths) {
    struct Case {
        const char* name;
        annexb::Syntax syntax;
        Bytes stream;
        std::vector<Bytes> sets;
        Bytes frame;
        bool idr;
    };
    const Case cases[] = {
        {"h264 key frame, 4- and 3-byte start codes, SEI and AUD dropped", annexb::Syntax::h264,
         {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb, 0, 0, 1, 0x06, 0xcc, 0, 0, 0, 1, 0x65, 0xdd, 0xee},
         {{0x67, 0xaa}, {0x68, 0xbb}},
         {0, 0, 0, 3, 0x65, 0xdd, 0xee},
         true},
        {"two slices; zero bytes before a start code are not payload", annexb::Syntax::h264,
         {0, 0, 1, 0x41, 0x11, 0, 0, 0, 0, 1, 0x41, 0x22, 0x00, 0x03, 0x01},
         {},
         {0, 0, 0, 2, 0x41, 0x11, 0, 0, 0, 5, 0x41, 0x22, 0x00, 0x03, 0x01},
         false},
        {"hevc: VPS, SPS, PPS apart, prefix SEI dropped, IDR_W_RADL", annexb::Syntax::hevc,
         {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xc1,
          0, 0, 0, 1, 0x4e, 0x01, 0x05, 0, 0, 0, 1, 0x26, 0x01, 0xaf},
         {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}},
         {0, 0, 0, 3, 0x26, 0x01, 0xaf},
         true},
        {"no start code at all", annexb::Syntax::h264, {0x65, 0x88, 0x84}, {}, {}, false},
        {"empty", annexb::Syntax::h264, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        auto unit = annexb::convert(c.stream, c.syntax);
        EXPECT_EQ(unit.parameterSets, c.sets) << c.name;
        EXPECT_EQ(unit.frame, c.frame) << c.name;
        EXPECT_EQ(unit.hasIdr, c.idr) << c.name;
    }
}

// ---- Capture size ----------------------------------------------------------------------------

TEST(ScreenStreamerSize, FitsTheViewIntoTheDisplayNeverEnlargedEvenWithMinimums) {
    struct Case {
        std::uint32_t displayW, displayH;
        Viewport view;
        double scale;
        ScreenStreamer::Size expected;
    };
    const Case cases[] = {
        {2560, 1600, {1179, 2556, 3}, 1.0, {1178, 736}},  // fit by width: 1179 / 2560
        {2560, 1600, {1179, 2556, 3}, 0.5, {588, 368}},   // 589.5 -> 589 -> 588
        {1920, 1080, {1178, 736, 2}, 1.0, {1178, 662}},
        {1920, 1080, {0, 0, 1}, 1.0, {1920, 1080}},       // no view: the display's pixels
        {1920, 1080, {0, 500, 1}, 0.75, {1440, 810}},     // one side 0 counts as no view
        {1366, 768, {0, 0, 1}, 0.75, {1024, 576}},        // 1024.5 -> 1024
        {1920, 1080, {4000, 3000, 2}, 1.0, {1920, 1080}}, // larger view: never enlarged
        {2560, 1600, {100, 100, 1}, 1.0, {320, 200}},     // both minimums, aspect changes
        {2560, 1600, {2560, 100, 1}, 1.0, {320, 200}},    // fit 0.0625: 160 x 100 raised
        {3000, 2000, {1501, 1001, 1}, 1.0, {1500, 1000}}, // odd results made even
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScreenStreamer::captureSize(c.displayW, c.displayH, c.view, c.scale), c.expected)
            << c.displayW << "x" << c.displayH << " view " << c.view.widthPx << "x" << c.view.heightPx << " scale "
            << c.scale;
    }
}

// ---- Colour conversion and pointer -------------------------------------------------------------

TEST(FrameConverter, ConvertsToBt709LimitedRangeAtTheTargetSize) {
    struct Case {
        const char* name;
        std::uint8_t r, g, b;
        int y, u, v;
    };
    const Case cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
        {"blue", 0, 0, 255, 32, 240, 118},
    };
    // Same size (our conversion), scaled (then swscale scales the NV12), odd source (swscale alone).
    struct Shape {
        int sw, sh, w, h;
    };
    const Shape shapes[] = {{96, 64, 96, 64}, {96, 64, 48, 32}, {95, 63, 48, 32}};
    for (const auto& c : cases) {
        for (const auto& shape : shapes) {
            std::vector<std::uint8_t> bgr0(size_t(shape.sw) * size_t(shape.sh) * 4);
            for (size_t i = 0; i < bgr0.size(); i += 4) {
                bgr0[i] = c.b;
                bgr0[i + 1] = c.g;
                bgr0[i + 2] = c.r;
            }
            auto converter = FrameConverter::create(shape.sw, shape.sh, shape.w, shape.h, 2);
            ASSERT_TRUE(converter) << converter.error().message;
            auto frame = (*converter)->convert(bgr0.data(), shape.sw * 4);
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->width(), shape.w);
            ASSERT_EQ(frame->height(), shape.h);
            const int cy = shape.h / 2, cx = shape.w / 2;
            const std::string at = std::string(c.name) + " " + std::to_string(shape.sw) + "x" + std::to_string(shape.sh) +
                                   " to " + std::to_string(shape.w);
            EXPECT_NEAR(frame->plane(0)[cy * frame->stride(0) + cx], c.y, 2) << at << " Y";
            const std::uint8_t* uv = frame->plane(1) + (cy / 2) * frame->stride(1) + (cx / 2) * 2;
            EXPECT_NEAR(uv[0], c.u, 2) << at << " Cb";
            EXPECT_NEAR(uv[1], c.v, 2) << at << " Cr";
        }
    }
}

TEST(FrameConverter, EveryPixelAndChromaBlockMatchesTheBt709Formula) {
    constexpr int w = 70, h = 46;  // row pairs split unevenly over three threads
    std::vector<std::uint8_t> bgr0(size_t(w) * h * 4);
    std::uint32_t seed = 12345;
    for (auto& b : bgr0) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    auto converter = FrameConverter::create(w, h, w, h, 3);
    ASSERT_TRUE(converter);
    auto frame = (*converter)->convert(bgr0.data(), w * 4);
    ASSERT_TRUE(frame);
    auto rgb = [&](int x, int y, int channel) { return double(bgr0[size_t(y * w + x) * 4 + size_t(2 - channel)]) / 255; };
    int worstY = 0, worstC = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double luma = 0.2126 * rgb(x, y, 0) + 0.7152 * rgb(x, y, 1) + 0.0722 * rgb(x, y, 2);
            worstY = std::max(worstY, std::abs(int(frame->plane(0)[y * frame->stride(0) + x]) - int(16 + 219 * luma + 0.5)));
        }
    }
    for (int by = 0; by < h / 2; ++by) {
        for (int bx = 0; bx < w / 2; ++bx) {
            double r = 0, g = 0, b = 0;
            for (int i = 0; i < 4; ++i) {
                r += rgb(2 * bx + i % 2, 2 * by + i / 2, 0) / 4;
                g += rgb(2 * bx + i % 2, 2 * by + i / 2, 1) / 4;
                b += rgb(2 * bx + i % 2, 2 * by + i / 2, 2) / 4;
            }
            const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            const int cb = int(128 + 224 * (b - luma) / 1.8556 + 0.5), cr = int(128 + 224 * (r - luma) / 1.5748 + 0.5);
            const std::uint8_t* uv = frame->plane(1) + by * frame->stride(1) + bx * 2;
            worstC = std::max({worstC, std::abs(int(uv[0]) - cb), std::abs(int(uv[1]) - cr)});
        }
    }
    EXPECT_LE(worstY, 1);
    EXPECT_LE(worstC, 1);
}

TEST(FrameConverter, FramesInUseAreCountedUntilReleased) {
    auto converter = FrameConverter::create(64, 64, 64, 64, 1);
    ASSERT_TRUE(converter);
    std::vector<std::uint8_t> bgr0(64 * 64 * 4, 0);
    auto a = (*converter)->convert(bgr0.data(), 64 * 4);
    auto b = (*converter)->convert(bgr0.data(), 64 * 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*converter)->framesOut(), 2);
    PixelBuffer copy = a.value();
    a = fail(CaptureError{});
    EXPECT_EQ((*converter)->framesOut(), 2) << "a copy keeps the frame in use";
    copy = PixelBuffer();
    EXPECT_EQ((*converter)->framesOut(), 1);
}

TEST(DrawCursor, BlendsPremultipliedPixelsClippedToTheImage) {
    constexpr int w = 4, h = 3;
    std::vector<std::uint8_t> bgr0(w * h * 4, 100);
    // 2x2 pointer at (-1, 1): only its right column lands, at x = 0.
    const std::uint32_t argb[4] = {0xffffffff, 0x80400000, 0x00000000, 0xff0000ff};
    drawCursor(bgr0.data(), w * 4, w, h, CursorOverlay{-1, 1, 2, 2, argb});
    auto px = [&](int x, int y) { return &bgr0[size_t(y * w + x) * 4]; };
    // (0,1) <- 0x80400000: R = 0x40 + 100 * 127/255, G and B = 0 + 100 * 127/255.
    EXPECT_EQ(px(0, 1)[2], 0x40 + 50);
    EXPECT_EQ(px(0, 1)[1], 50);
    EXPECT_EQ(px(0, 1)[0], 50);
    // (0,2) <- opaque blue.
    EXPECT_EQ(px(0, 2)[0], 255);
    EXPECT_EQ(px(0, 2)[1], 0);
    EXPECT_EQ(px(0, 2)[2], 0);
    EXPECT_EQ(px(1, 1)[0], 100) << "nothing drawn outside the pointer";
    EXPECT_EQ(px(0, 0)[0], 100);
}

// ---- Display search ----------------------------------------------------------------------------

namespace {
struct CaptureLog {
    CaptureLog() {
        Logger::setSinkForTesting([this](const LogRecord& r) {
            if (r.category != "capture") return;
            std::lock_guard guard(lock);
            lines.emplace_back(r.message);
        });
    }
    ~CaptureLog() { Logger::setSinkForTesting({}); }
    size_t count() {
        std::lock_guard guard(lock);
        return lines.size();
    }
    bool waitFor(size_t n) {
        for (int i = 0; i < 400 && count() < n; ++i) std::this_thread::sleep_for(5ms);
        return count() >= n;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

ScreenStreamer::Environment fixedDisplays(ManualClock& clock, Result<std::vector<CaptureDisplay>, CaptureError> list) {
    ScreenStreamer::Environment environment;
    environment.clock = &clock;
    environment.displays = [list] { return list; };
    return environment;
}
}  // namespace

TEST(ScreenStreamerStart, DisplayThatNeverAppearsFailsAfter25LooksFiveSecondsApart) {
    CaptureLog log;
    ManualClock clock;
    CaptureDisplay other;
    other.id = 5;
    other.isMain = true;
    auto streamer = ScreenStreamer::create(77, false, {1179, 2556, 3}, 1.0, 60, VideoCodec::h264, 2'000'000,
                                           fixedDisplays(clock, std::vector<CaptureDisplay>{other}));
    std::promise<Status<ScreenStreamerError>> result;
    auto done = result.get_future();
    const auto started = clock.now();
    streamer->start([&](Status<ScreenStreamerError> s) { result.set_value(s); });
    for (size_t attempt = 1; attempt <= 25; ++attempt) {
        ASSERT_TRUE(log.waitFor(attempt)) << "attempt " << attempt;
        EXPECT_EQ(log.lines[attempt - 1], "display 77 not shareable yet (attempt " + std::to_string(attempt) + ")");
        EXPECT_NE(done.wait_for(0ms), std::future_status::ready) << "gave up early, at attempt " << attempt;
        // The line is written just before the next look is scheduled.
        for (int i = 0; i < 400 && clock.pendingTimers() == 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(clock.pendingTimers(), 1u) << "attempt " << attempt;
        clock.advance(200ms);
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto status = done.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, ScreenStreamerError::Code::noDisplay);
    EXPECT_EQ(clock.now() - started, 5s);
    EXPECT_EQ(log.count(), 25u);
}

TEST(ScreenStreamerStart, FailedDisplayQueryAndStopEndTheSearch) {
    ManualClock clock;
    {
        auto streamer = ScreenStreamer::create(
            1, false, {}, 1.0, 60, VideoCodec::h264, 2'000'000,
            fixedDisplays(clock, fail(CaptureError{CaptureError::Code::connection, "cannot open the X display"})));
        std::promise<Status<ScreenStreamerError>> result;
        streamer->start([&](Status<ScreenStreamerError> s) { result.set_value(s); });
        auto status = result.get_future().get();  // at once, no retry
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code, ScreenStreamerError::Code::capture);
        EXPECT_EQ(status.error().description(), "cannot open the X display");
    }
    {
        CaptureLog log;
        auto streamer = ScreenStreamer::create(9, false, {}, 1.0, 60, VideoCodec::h264, 2'000'000,
                                               fixedDisplays(clock, std::vector<CaptureDisplay>{}));
        std::promise<Status<ScreenStreamerError>> result;
        streamer->start([&](Status<ScreenStreamerError> s) { result.set_value(s); });
        ASSERT_TRUE(log.waitFor(1));
        streamer->stop();
        auto status = result.get_future().get();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code, ScreenStreamerError::Code::cancelled);
        clock.advance(2s);
        EXPECT_EQ(log.count(), 1u) << "no looks after stop()";
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}
