// The encoder against libx264 with its output decoded by libavcodec, as the phone decodes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <string>

#include "LumetraHost/Capture/VideoEncoder.hpp"
#include "Platform/Log/Log.hpp"
#include "StreamDecoder.hpp"
#include "StreamRecorder.hpp"

using namespace lumetra;
using namespace lumetra::test;

namespace {

// A moving diagonal gradient; with `noise`, random luma everywhere (hard to compress).
PixelBuffer pattern(int width, int height, int step, bool noise = false) {
    PixelBuffer buffer = PixelBuffer::allocateNV12(width, height);
    std::mt19937 random{unsigned(step)};
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer.plane(0) + size_t(y) * size_t(buffer.stride(0));
        for (int x = 0; x < width; ++x) {
            row[x] = noise ? std::uint8_t(16 + random() % 220) : std::uint8_t(16 + (x + y + step * 8) % 220);
        }
    }
    return buffer;
}

struct LogCapture {
    LogCapture() {
        Logger::setSinkForTesting([this](const LogRecord& r) {
            std::lock_guard guard(lock);
            lines.push_back({r.level, std::string(r.category), std::string(r.message)});
        });
    }
    ~LogCapture() { Logger::setSinkForTesting({}); }
    struct Line {
        LogLevel level;
        std::string category, message;
    };
    std::vector<Line> matching(const std::string& pattern) {
        std::lock_guard guard(lock);
        std::vector<Line> out;
        for (const auto& l : lines) {
            if (std::regex_match(l.message, std::regex(pattern))) out.push_back(l);
        }
        return out;
    }
    std::mutex lock;
    std::vector<Line> lines;
};

void connect(VideoEncoder& encoder, StreamRecorder& recorder) {
    encoder.onFormat = [&](VideoCodec c, std::vector<Bytes> sets) { recorder.format(c, std::move(sets)); };
    encoder.onFrame = [&](bool key, std::uint64_t pts, Bytes data) { recorder.frame(key, pts, std::move(data)); };
}

// Feeds frames one at a time, each after the previous one came out, so none is replaced.
void feed(VideoEncoder& encoder, StreamRecorder& recorder, int count, int width, int height, bool noise = false,
          std::int64_t firstPts = 1000) {
    for (int i = 0; i < count; ++i) {
        const size_t before = recorder.frameCount();
        encoder.encode(pattern(width, height, int(before), noise), firstPts + std::int64_t(before) * 16'667);
        ASSERT_EQ(recorder.waitForFrames(before + 1), before + 1) << "frame " << i << " never came out";
    }
}

double meanSize(const std::vector<RecordedFrame>& frames, size_t from, size_t to) {
    double total = 0;
    for (size_t i = from; i < to; ++i) total += double(frames[i].data.size());
    return total / double(to - from);
}

}  // namespace

TEST(VideoEncoder, StreamStartsWithDecodableKeyframeAndCarriesOnlySlices) {
    LogCapture log;
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::h264, 2'000'000, 30);
    connect(encoder, recorder);
    feed(encoder, recorder, 8, 640, 360, false, -5);
    encoder.invalidate();

    auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_TRUE(frames[0].afterFormat);
    EXPECT_EQ(frames[0].codec, VideoCodec::h264);
    EXPECT_EQ(frames[0].pts, 0u) << "a time before zero is sent as 0";
    ASSERT_EQ(frames[0].parameterSets.size(), 2u);
    EXPECT_EQ(frames[0].parameterSets[0][0] & 0x1f, 7);  // SPS, no start code in front
    EXPECT_EQ(frames[0].parameterSets[1][0] & 0x1f, 8);  // PPS
    EXPECT_EQ(recorder.formatCount(), 1);

    StreamDecoder decoder;
    ASSERT_TRUE(decoder.ok());
    for (size_t i = 0; i < frames.size(); ++i) {
        auto types = h264NalTypes(frames[i].data);
        ASSERT_TRUE(types) << "frame " << i << " is not length-prefixed NAL units";
        for (int t : *types) {
            EXPECT_TRUE(i == 0 ? t == 5 : t == 1) << "frame " << i << " has NAL type " << t;
        }
        EXPECT_EQ(frames[i].keyframe, i == 0);
        if (i > 0) {
            EXPECT_EQ(frames[i].pts, std::uint64_t(std::int64_t(i) * 16667 - 5));
        }
        auto decoded = decoder.decode(frames[i].parameterSets, frames[i].data);
        ASSERT_EQ(decoded.size(), 1u) << "frame " << i << " did not decode";
        EXPECT_EQ(decoded[0].width, 640);
        EXPECT_EQ(decoded[0].height, 360);
    }
    EXPECT_EQ(log.matching("encoder H\\.264 640x360 @ 2 Mbps, low latency: true").size(), 1u);
}

TEST(VideoEncoder, ForcedKeyframeIsAnIdrThatDecodesOnItsOwn) {
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::h264, 2'000'000, 30);
    connect(encoder, recorder);
    feed(encoder, recorder, 5, 640, 360);
    encoder.setForceKeyframe();
    feed(encoder, recorder, 2, 640, 360);

    auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 7u);
    const RecordedFrame& forced = frames[5];
    EXPECT_TRUE(forced.keyframe);
    EXPECT_TRUE(forced.afterFormat) << "parameter sets come before every key frame";
    auto types = h264NalTypes(forced.data);
    ASSERT_TRUE(types);
    EXPECT_TRUE(std::all_of(types->begin(), types->end(), [](int t) { return t == 5; }));
    EXPECT_FALSE(frames[6].keyframe);

    StreamDecoder fresh;  // a phone that joins at this key frame
    auto decoded = fresh.decode(forced.parameterSets, forced.data);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, 640);
    EXPECT_TRUE(decoded[0].keyframe);
}

// Frames come only when the screen changes: on a nearly still screen the next key frame comes
// once 60 s have passed since the last, however few frames came between.
TEST(VideoEncoder, KeyframeOnceSixtySecondsPassedWhateverTheFrameCount) {
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::h264, 2'000'000, 30);
    connect(encoder, recorder);
    const std::int64_t second = 1'000'000;
    const std::int64_t times[] = {1000, 10 * second, 30 * second, 59 * second, 61 * second, 62 * second,
                                  100 * second, 121 * second + 1000};
    for (size_t i = 0; i < std::size(times); ++i) {
        encoder.encode(pattern(640, 360, int(i)), times[i]);
        ASSERT_EQ(recorder.waitForFrames(i + 1), i + 1) << "frame " << i << " never came out";
    }
    std::vector<bool> keys;
    for (auto& f : recorder.frames()) keys.push_back(f.keyframe);
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false, false, true}));
}

// Frames that come while the encoder is busy replace the one still waiting; each replaced frame
// is reported, so every frame is either put out or counted as dropped. The first frame's output
// is held (output runs on the encoder's thread), so that the others all come while it is busy.
TEST(VideoEncoder, EveryReplacedFrameIsReportedAsDropped) {
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::h264, 8'000'000, 60);
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, released = false;
    encoder.onFormat = [&](VideoCodec c, std::vector<Bytes> sets) { recorder.format(c, std::move(sets)); };
    encoder.onFrame = [&](bool key, std::uint64_t pts, Bytes data) {
        std::unique_lock guard(lock);
        if (!holding) {
            holding = true;
            changed.notify_all();
            changed.wait(guard, [&] { return released; });
        }
        guard.unlock();
        recorder.frame(key, pts, std::move(data));
    };
    int dropped = 0;
    encoder.onDropped = [&] { ++dropped; };  // on this thread, inside encode()
    constexpr int count = 10;
    encoder.encode(pattern(640, 360, 0), 1000);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return holding; }));
    }
    for (int i = 1; i < count; ++i) encoder.encode(pattern(640, 360, i), 1000 + std::int64_t(i) * 16'667);
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    encoder.invalidate();
    EXPECT_EQ(dropped, count - 2);  // the first and the last came out
    EXPECT_EQ(recorder.frameCount(), 2u);
}

TEST(VideoEncoder, NewFrameSizeStartsAnewWithKeyframeAndFormat) {
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::h264, 2'000'000, 30);
    connect(encoder, recorder);
    feed(encoder, recorder, 3, 640, 360);
    feed(encoder, recorder, 2, 320, 200);

    auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(frames[3].keyframe);
    EXPECT_TRUE(frames[3].afterFormat);
    EXPECT_EQ(recorder.formatCount(), 2);
    StreamDecoder decoder;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto decoded = decoder.decode(frames[i].parameterSets, frames[i].data);
        ASSERT_EQ(decoded.size(), 1u) << "frame " << i;
        EXPECT_EQ(decoded[0].width, i < 3 ? 640 : 320);
        EXPECT_EQ(decoded[0].height, i < 3 ? 360 : 200);
    }
}

TEST(VideoEncoder, BitrateChangeTakesEffectOnTheRunningSession) {
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::h264, 6'000'000, 30);
    connect(encoder, recorder);
    feed(encoder, recorder, 40, 640, 360, true);
    encoder.setBitrate(600'000);
    feed(encoder, recorder, 60, 640, 360, true);

    auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 100u);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].keyframe) << "no new session for a rate change";
    const double high = meanSize(frames, 20, 40);
    const double low = meanSize(frames, 80, 100);
    // 6 Mbps at 30 fps is 25 kB a frame; 0.6 Mbps is 2.5 kB.
    EXPECT_GT(high, 12'000.0);
    EXPECT_LT(low, high * 0.35) << "high " << high << " low " << low;
    EXPECT_EQ(encoder.bitrate(), 600'000);
}

// The mean follows the target, before and after a change; the data-rate limit only bounds
// bursts: a key frame carries at most about 0.1 s of the target, so its own
// queueing stays short on a link that carries the target.
TEST(VideoEncoder, MeanRateIsTheTargetAndKeyframesStayWithinTheBurstLimit) {
    struct Case {
        int start, later;
    };
    for (const Case c : {Case{3'000'000, 3'000'000}, Case{6'000'000, 1'500'000}, Case{1'500'000, 3'000'000}}) {
        SCOPED_TRACE(std::to_string(c.start) + " -> " + std::to_string(c.later));
        StreamRecorder recorder;
        VideoEncoder encoder(VideoCodec::h264, c.start, 60);  // the feed's times are 60 a second
        connect(encoder, recorder);
        feed(encoder, recorder, 120, 640, 360, true);
        encoder.setBitrate(c.later);
        feed(encoder, recorder, 180, 640, 360, true);
        auto frames = recorder.frames();
        ASSERT_EQ(frames.size(), 300u);
        auto bitsPerSecond = [&](size_t from, size_t to) { return meanSize(frames, from, to) * 8 * 60; };
        EXPECT_NEAR(bitsPerSecond(60, 120) / c.start, 1.0, 0.15);
        EXPECT_NEAR(bitsPerSecond(240, 300) / c.later, 1.0, 0.15);
        EXPECT_LT(double(frames[0].data.size()) * 8, 0.15 * c.start) << "the first key frame";
    }
}

TEST(VideoEncoder, BitrateSetBeforeTheFirstFrameIsTheOneTheSessionStartsWith) {
    LogCapture log;
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::h264, 6'000'000, 30);
    connect(encoder, recorder);
    encoder.setBitrate(2'500'000);
    feed(encoder, recorder, 1, 640, 360);
    EXPECT_EQ(log.matching("encoder H\\.264 640x360 @ 2 Mbps, low latency: true").size(), 1u);
}

TEST(VideoEncoder, HevcWithoutLowLatencyEncoderFallsBackToH264ForGood) {
    if (access("/dev/dri", F_OK) == 0) GTEST_SKIP() << "a VAAPI device may encode HEVC here";
    LogCapture log;
    StreamRecorder recorder;
    VideoEncoder encoder(VideoCodec::hevc, 2'000'000, 30);
    connect(encoder, recorder);
    feed(encoder, recorder, 2, 640, 360);
    feed(encoder, recorder, 1, 320, 200);  // a second session skips the HEVC attempt

    auto fallback = log.matching("HEVC low-latency unavailable \\(-?[0-9]+\\); falling back to H\\.264");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].level, LogLevel::notice);
    EXPECT_EQ(fallback[0].category, "encoder");
    EXPECT_TRUE(log.matching("low-latency rate control unavailable.*").empty());
    EXPECT_EQ(encoder.codec(), VideoCodec::h264);
    EXPECT_TRUE(encoder.usesLowLatencyRateControl());

    auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].codec, VideoCodec::h264);
    EXPECT_EQ(frames[2].codec, VideoCodec::h264);
    StreamDecoder decoder;
    for (const auto& f : frames) EXPECT_EQ(decoder.decode(f.parameterSets, f.data).size(), 1u);
}
