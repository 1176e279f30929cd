#pragma once
// One compression session's worth of encoding for a screen streamer: decides the codec
// fallback (HEVC needs a low-latency encoder, else H.264 for the rest of its life), the rate
// control, the key-frame policy, and hands parameter sets and frames on in the phone's form.
// Not a timer, file or network user. Owned by exactly one ScreenStreamer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/ProtocolValues.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/VideoCompression/CompressionSession.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class VideoEncoder {
public:
    // Both closures are set once, before the first frame, and run on the compression session's
    // output thread. onFormat comes before the onFrame of the same key frame.
    std::function<void(VideoCodec codec, std::vector<Bytes> parameterSets)> onFormat;
    std::function<void(bool isKeyframe, std::uint64_t ptsMicros, Bytes data)> onFrame;
    // Set once, before the first frame; runs on the capture queue inside encode() when the frame
    // still waiting for the compression session was replaced by the newer one.
    std::function<void()> onDropped;

    // Creates no compression session; the first frame does.
    VideoEncoder(VideoCodec codec, int bitrate, int frameRate);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // The owning streamer's capture queue only. A new size makes a new compression session,
    // whose first frame is a key frame.
    void encode(const PixelBuffer& buffer, std::int64_t presentationTimeMicros);
    // Completes queued frames and drops the compression session. Capture queue (or destructor).
    void invalidate();
    // Any thread: applies at once to the running session and to every later one.
    void setBitrate(int bitrate);
    // Any thread: the next frame handed to the compression session is a key frame.
    void setForceKeyframe();

    static void applyBitrate(int bitrate, CompressionSession& session);

    VideoCodec codec() const { return codec_.load(); }
    bool usesLowLatencyRateControl() const { return usesLowLatencyRateControl_.load(); }
    int frameRate() const { return frameRate_; }
    int bitrate() const;

private:
    void createSession(int width, int height);
    void setProperty(CompressionProperty key, const PropertyValue& value, CompressionSession& session);
    void handleOutput(int status, EncodedSample* sample);
    std::vector<Bytes> parameterSets(const EncodedSample& sample);

    // Written on the capture queue, read by the output thread.
    std::atomic<VideoCodec> codec_;
    std::atomic<bool> usesLowLatencyRateControl_{false};
    const int frameRate_;
    const Logger log_{"encoder"};
    // Written on the capture queue only (under lock_); read there without it.
    std::shared_ptr<CompressionSession> session_;
    int width_ = 0;
    int height_ = 0;
    mutable Mutex lock_;  // never held while a session is made, fed or a closure runs
    bool forceKeyframe_ LUMETRA_GUARDED_BY(lock_) = true;
    int bitrate_ LUMETRA_GUARDED_BY(lock_);
    // Presentation time of the last key frame asked for or put out. A still screen sends no
    // frames, so the encoder's frame-count interval alone can leave a phone without a key
    // frame for minutes; the capture queue forces one once this is 60 s old.
    std::atomic<std::int64_t> lastKeyframeMicros_{0};
    static constexpr std::int64_t maxKeyframeAgeMicros = 60'000'000;
};

}  // namespace lumetra
