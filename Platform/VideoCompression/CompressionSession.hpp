#pragma once
// One video compression session: NV12 pixel buffers in, H.264 or HEVC samples out, in the form
// the phone reads (parameter sets apart, frames as 4-byte length-prefixed NAL units).
// Shaped like a platform compression session: created for one size with an encoder
// specification, configured through properties, then prepared.
//
// Statuses are 0 for success and a negative FFmpeg error code otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "Platform/VideoCompression/PixelBuffer.hpp"

namespace lumetra {

enum class CompressionCodec : std::uint8_t { h264, hevc };

struct EncoderSpecification {
    bool enableLowLatencyRateControl = false;
    bool enableHardwareAcceleratedVideoEncoder = false;
};

enum class CompressionProperty {
    realTime,
    allowFrameReordering,
    profileLevel,
    expectedFrameRate,
    maxKeyFrameInterval,
    maxKeyFrameIntervalDuration,
    averageBitRate,
    dataRateLimits,
};
const char* propertyName(CompressionProperty key);

enum class ProfileLevel { h264ConstrainedHighAutoLevel, h264HighAutoLevel, hevcMainAutoLevel };

// At most `bytes` in any window of `seconds`.
struct DataRateLimit {
    double bytes = 0;
    std::int64_t seconds = 1;
};

using PropertyValue = std::variant<bool, std::int64_t, ProfileLevel, DataRateLimit>;

struct EncodedSample {
    bool keyframe = false;
    std::int64_t ptsMicros = 0;
    // The parameter sets in force for this sample, each without a start code.
    std::vector<Bytes> parameterSets;
    int nalLengthSize = 4;
    Bytes data;
    double encodeMillis = 0;  // time spent in the codec for this frame
};

class CompressionSession {
public:
    // Runs on the session's output thread, one sample at a time. `sample` is null when `status`
    // is an error.
    using OutputHandler = std::function<void(int status, EncodedSample* sample)>;

    // The handler must stay valid until the session is destroyed; destruction completes pending
    // frames and joins the output thread, so no call comes afterwards.
    static Result<std::unique_ptr<CompressionSession>, int> create(CompressionCodec codec, std::int32_t width,
                                                                   std::int32_t height,
                                                                   const EncoderSpecification& spec,
                                                                   OutputHandler handler);
    virtual ~CompressionSession() = default;

    // Before prepareToEncodeFrames() every property may be set; afterwards only the bit rate
    // properties change the running session (thread-safe, applied before the next frame).
    virtual int setProperty(CompressionProperty key, const PropertyValue& value) = 0;
    virtual int prepareToEncodeFrames() = 0;
    // Queues one frame and returns; the output handler gets it later. When frames come faster
    // than the codec takes them, a waiting frame is replaced by the newer one (its forced key
    // frame carries over), so latency never builds up.
    virtual int encodeFrame(const PixelBuffer& buffer, std::int64_t ptsMicros, bool forceKeyFrame) = 0;
    // Waits until every queued frame has been delivered.
    virtual void completeFrames() = 0;

    virtual std::string encoderName() const = 0;
    // Frames replaced while waiting, since creation.
    virtual std::uint64_t framesReplaced() const = 0;
};

}  // namespace lumetra
