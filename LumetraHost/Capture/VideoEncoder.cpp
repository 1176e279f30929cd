#include "LumetraHost/Capture/VideoEncoder.hpp"

#include "LumetraHost/Capture/LogFormat.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

namespace {
CompressionCodec compressionCodec(VideoCodec codec) {
    return codec == VideoCodec::hevc ? CompressionCodec::hevc : CompressionCodec::h264;
}
}  // namespace

VideoEncoder::VideoEncoder(VideoCodec codec, int bitrate, int frameRate)
    : codec_(codec), frameRate_(frameRate), bitrate_(bitrate) {}

VideoEncoder::~VideoEncoder() { invalidate(); }

int VideoEncoder::bitrate() const {
    LockGuard guard(lock_);
    return bitrate_;
}

void VideoEncoder::setForceKeyframe() {
    LockGuard guard(lock_);
    forceKeyframe_ = true;
}

void VideoEncoder::encode(const PixelBuffer& buffer, std::int64_t presentationTimeMicros) {
    const int width = buffer.width(), height = buffer.height();
    if (!session_ || width != width_ || height != height_) createSession(width, height);
    if (!session_) return;
    bool force;
    {
        LockGuard guard(lock_);
        force = forceKeyframe_;
        forceKeyframe_ = false;
    }
    if (presentationTimeMicros - lastKeyframeMicros_.load() >= maxKeyframeAgeMicros) force = true;
    if (force) lastKeyframeMicros_ = presentationTimeMicros;
    const auto replacedBefore = session_->framesReplaced();
    const int status = session_->encodeFrame(buffer, presentationTimeMicros, force);
    if (session_->framesReplaced() != replacedBefore && onDropped) onDropped();
    if (status != 0) {
        log_.error(formatLog("encode failed: %d", status));
        if (force) setForceKeyframe();
    }
}

void VideoEncoder::invalidate() {
    std::shared_ptr<CompressionSession> old;
    {
        LockGuard guard(lock_);
        old.swap(session_);
    }
    if (old) old->completeFrames();
    // Destroying the last reference joins the output thread; setBitrate() may hold another
    // for a moment, then the session ends there.
}

void VideoEncoder::createSession(int width, int height) {
    invalidate();
    // Raw `this`: the session is dropped by invalidate() before this encoder goes away, and
    // its destruction joins the output thread, so no output arrives afterwards.
    auto handler = [this](int status, EncodedSample* sample) { handleOutput(status, sample); };
    EncoderSpecification lowLatency;
    lowLatency.enableLowLatencyRateControl = true;

    auto made = CompressionSession::create(compressionCodec(codec_), width, height, lowLatency, handler);
    usesLowLatencyRateControl_ = made.ok();
    if (!made && codec_ == VideoCodec::hevc) {
        log_.notice(formatLog("HEVC low-latency unavailable (%d); falling back to H.264", made.error()));
        codec_ = VideoCodec::h264;
        made = CompressionSession::create(CompressionCodec::h264, width, height, lowLatency, handler);
        usesLowLatencyRateControl_ = made.ok();
    }
    if (!made) {
        log_.notice(formatLog("low-latency rate control unavailable (%d); using regular real-time mode", made.error()));
        EncoderSpecification hardware;
        hardware.enableHardwareAcceleratedVideoEncoder = true;
        made = CompressionSession::create(compressionCodec(codec_), width, height, hardware, handler);
    }
    if (!made) {
        log_.error(formatLog("could not create encoder %ldx%ld: %d", long(width), long(height), made.error()));
        return;
    }
    std::shared_ptr<CompressionSession> session = std::move(made.value());
    const bool hevc = codec_ == VideoCodec::hevc;
    setProperty(CompressionProperty::realTime, true, *session);
    setProperty(CompressionProperty::allowFrameReordering, false, *session);
    setProperty(CompressionProperty::profileLevel,
                hevc ? ProfileLevel::hevcMainAutoLevel
                     : (usesLowLatencyRateControl_ ? ProfileLevel::h264ConstrainedHighAutoLevel
                                                   : ProfileLevel::h264HighAutoLevel),
                *session);
    setProperty(CompressionProperty::expectedFrameRate, std::int64_t(frameRate_), *session);
    setProperty(CompressionProperty::maxKeyFrameInterval, std::int64_t(frameRate_) * 60, *session);
    setProperty(CompressionProperty::maxKeyFrameIntervalDuration, std::int64_t(60), *session);
    applyBitrate(bitrate(), *session);
    // The codec opens here; one that will not open counts as a failed creation, so that the
    // next frame tries again instead of every frame failing to encode.
    if (const int status = session->prepareToEncodeFrames(); status != 0) {
        log_.error(formatLog("could not create encoder %ldx%ld: %d", long(width), long(height), status));
        return;
    }
    {
        LockGuard guard(lock_);
        session_ = session;
    }
    width_ = width;
    height_ = height;
    setForceKeyframe();
    log_.info(formatLog("encoder %s %ldx%ld @ %ld Mbps, low latency: %s", hevc ? "HEVC" : "H.264", long(width),
                        long(height), long(bitrate() / 1'000'000), usesLowLatencyRateControl_ ? "true" : "false"));
    log_.debug("compression session on " + session->encoderName());
}

void VideoEncoder::setProperty(CompressionProperty key, const PropertyValue& value, CompressionSession& session) {
    if (const int status = session.setProperty(key, value); status != 0) {
        log_.debug(formatLog("encoder property %s rejected: %d", propertyName(key), status));
    }
}

void VideoEncoder::applyBitrate(int bitrate, CompressionSession& session) {
    (void)session.setProperty(CompressionProperty::averageBitRate, std::int64_t(bitrate));
    (void)session.setProperty(CompressionProperty::dataRateLimits, DataRateLimit{double(bitrate) / 8 * 1.5, 1});
}

void VideoEncoder::setBitrate(int bitrate) {
    std::shared_ptr<CompressionSession> session;
    {
        LockGuard guard(lock_);
        bitrate_ = bitrate;
        session = session_;
    }
    if (session) applyBitrate(bitrate, *session);
}

void VideoEncoder::handleOutput(int status, EncodedSample* sample) {
    if (status != 0) {
        log_.error(formatLog("encoder output error: %d", status));
        setForceKeyframe();
        return;
    }
    if (!sample || sample->data.empty()) return;
    if (sample->keyframe) {
        auto last = lastKeyframeMicros_.load();
        while (sample->ptsMicros > last && !lastKeyframeMicros_.compare_exchange_weak(last, sample->ptsMicros)) {
        }
        auto sets = parameterSets(*sample);
        if (!sets.empty() && onFormat) onFormat(codec_.load(), std::move(sets));
    }
    const std::uint64_t pts = sample->ptsMicros < 0 ? 0 : std::uint64_t(sample->ptsMicros);
    if (onFrame) onFrame(sample->keyframe, pts, std::move(sample->data));
}

std::vector<Bytes> VideoEncoder::parameterSets(const EncodedSample& sample) {
    if (sample.nalLengthSize != 4) {
        log_.error(formatLog("unexpected NAL length size %d; client assumes 4", sample.nalLengthSize));
    }
    std::vector<Bytes> sets;
    for (const Bytes& set : sample.parameterSets) {
        if (!set.empty()) sets.push_back(set);
    }
    return sets;
}

}  // namespace lumetra
