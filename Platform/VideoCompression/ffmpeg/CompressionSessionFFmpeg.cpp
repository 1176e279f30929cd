// Compression sessions on libavcodec: h264_vaapi / hevc_vaapi when a VAAPI render node opens,
// else libx264 tuned for zero latency. Software HEVC (libx265) is never used: here it cannot
// keep up with live frames without several frames of lag, so HEVC needs the hardware encoder
// and the caller falls back to H.264 otherwise.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/VideoCompression/AnnexB.hpp"
#include "Platform/VideoCompression/CompressionSession.hpp"
#include "Platform/VideoCompression/ffmpeg/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include "Platform/Dispatch/ThreadAnnotations.hpp"
}

namespace lumetra {

const char* propertyName(CompressionProperty key) {
    switch (key) {
        case CompressionProperty::realTime: return "RealTime";
        case CompressionProperty::allowFrameReordering: return "AllowFrameReordering";
        case CompressionProperty::profileLevel: return "ProfileLevel";
        case CompressionProperty::expectedFrameRate: return "ExpectedFrameRate";
        case CompressionProperty::maxKeyFrameInterval: return "MaxKeyFrameInterval";
        case CompressionProperty::maxKeyFrameIntervalDuration: return "MaxKeyFrameIntervalDuration";
        case CompressionProperty::averageBitRate: return "AverageBitRate";
        case CompressionProperty::dataRateLimits: return "DataRateLimits";
    }
    return "?";
}

namespace {

using namespace ffmpeg;

// The first VAAPI render node that opens, or null.
BufferPtr openVaapiDevice() {
    for (int n = 128; n < 136; ++n) {
        const std::string path = "/dev/dri/renderD" + std::to_string(n);
        if (access(path.c_str(), R_OK | W_OK) != 0) continue;
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, path.c_str(), nullptr, 0) == 0) {
            return BufferPtr(device);
        }
    }
    return nullptr;
}

int encoderThreads() {
    // Sliced threads, one slice each. Never automatic, which picks frame threads (frames of lag).
    // Measured at 1080p here: 4 threads encode in about 4.6 ms; 8 and more take longer again and
    // cost more CPU per frame, the slices being too thin.
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 2, 4);
}

class FFmpegSession final : public CompressionSession {
public:
    FFmpegSession(CompressionCodec codec, int width, int height, const AVCodec* encoder, BufferPtr device,
                  bool lowLatency, OutputHandler handler)
        : codec_(codec), width_(width), height_(height), encoder_(encoder), device_(std::move(device)),
          lowLatency_(lowLatency), handler_(std::move(handler)) {}

    ~FFmpegSession() override {
        {
            LockGuard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
        // Packets a hardware pipeline still holds are dropped: after completeFrames() the
        // owner expects no more output.
    }

    int setProperty(CompressionProperty key, const PropertyValue& value) override {
        const auto* flag = std::get_if<bool>(&value);
        const auto* number = std::get_if<std::int64_t>(&value);
        LockGuard guard(lock_);
        switch (key) {
            case CompressionProperty::realTime:
                if (!flag) return AVERROR(EINVAL);
                return 0;  // every session here is real-time
            case CompressionProperty::allowFrameReordering:
                if (!flag) return AVERROR(EINVAL);
                reordering_ = *flag;
                return 0;
            case CompressionProperty::profileLevel:
                if (auto* p = std::get_if<ProfileLevel>(&value)) {
                    if ((*p == ProfileLevel::hevcMainAutoLevel) != (codec_ == CompressionCodec::hevc)) {
                        return AVERROR(EINVAL);
                    }
                    profile_ = *p;
                    return 0;
                }
                return AVERROR(EINVAL);
            case CompressionProperty::expectedFrameRate:
                if (!number || *number <= 0) return AVERROR(EINVAL);
                frameRate_ = int(std::min<std::int64_t>(*number, 240));
                return 0;
            case CompressionProperty::maxKeyFrameInterval:
                if (!number || *number <= 0) return AVERROR(EINVAL);
                keyInterval_ = int(std::min<std::int64_t>(*number, 1 << 20));
                return 0;
            case CompressionProperty::maxKeyFrameIntervalDuration:
                if (!number || *number <= 0) return AVERROR(EINVAL);
                keyDuration_ = int(std::min<std::int64_t>(*number, 3600));
                return 0;
            case CompressionProperty::averageBitRate:
                if (!number || *number <= 0) return AVERROR(EINVAL);
                bitrate_ = *number;
                rateChanged_ = true;
                return 0;
            case CompressionProperty::dataRateLimits:
                if (auto* limit = std::get_if<DataRateLimit>(&value); limit && limit->bytes > 0 && limit->seconds > 0) {
                    limit_ = *limit;
                    rateChanged_ = true;
                    return 0;
                }
                return AVERROR(EINVAL);
        }
        return AVERROR(ENOSYS);
    }

    int prepareToEncodeFrames() override {
        if (context_) return 0;
        int status = openContext();
        if (status < 0) return status;
        worker_ = std::thread([this] { run(); });  // joined by the destructor
        return 0;
    }

    int encodeFrame(const PixelBuffer& buffer, std::int64_t ptsMicros, bool forceKeyFrame) override {
        if (!buffer || buffer.width() != width_ || buffer.height() != height_) return AVERROR(EINVAL);
        LockGuard guard(lock_);
        if (!worker_.joinable() || stopping_) return AVERROR(EINVAL);
        if (pending_) {
            forceKeyFrame = forceKeyFrame || pending_->force;
            ++replaced_;
        }
        pending_ = Job{buffer, ptsMicros, forceKeyFrame};
        wake_.notify_all();
        return 0;
    }

    void completeFrames() override {
        UniqueLock guard(lock_);
        idle_.wait(guard, [&]() LUMETRA_REQUIRES(lock_) { return !pending_ && !busy_; });
    }

    std::string encoderName() const override { return encoder_->name; }
    std::uint64_t framesReplaced() const override {
        LockGuard guard(lock_);
        return replaced_;
    }

private:
    struct Job {
        PixelBuffer buffer;
        std::int64_t pts;
        bool force;
    };

    bool isX264() const { return std::string_view(encoder_->name) == "libx264"; }

    // Opens (or reopens) the codec context from the stored properties. Worker thread, or
    // before the worker starts.
    int openContext() {
        std::int64_t bitrate;
        DataRateLimit limit;
        {
            LockGuard guard(lock_);
            bitrate = bitrate_;
            limit = limit_;
            rateChanged_ = false;
        }
        CodecContextPtr ctx(avcodec_alloc_context3(encoder_));
        if (!ctx) return AVERROR(ENOMEM);
        ctx->width = width_;
        ctx->height = height_;
        ctx->time_base = AVRational{1, 1'000'000};
        ctx->framerate = AVRational{frameRate_, 1};
        ctx->gop_size = std::min(keyInterval_, keyDuration_ * frameRate_);
        ctx->max_b_frames = reordering_ ? 2 : 0;
        applyRate(ctx.get(), bitrate, limit, frameRate_);
        ctx->colorspace = AVCOL_SPC_BT709;
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_BT709;
        ctx->color_range = AVCOL_RANGE_MPEG;

        AVDictionary* options = nullptr;
        const char* profile = profile_ == ProfileLevel::hevcMainAutoLevel ? "main" : "high";
        av_dict_set(&options, "profile", profile, 0);
        if (device_) {
            hwFrames_.reset(av_hwframe_ctx_alloc(device_.get()));
            if (!hwFrames_) return AVERROR(ENOMEM);
            auto* frames = reinterpret_cast<AVHWFramesContext*>(hwFrames_->data);
            frames->format = AV_PIX_FMT_VAAPI;
            frames->sw_format = AV_PIX_FMT_NV12;
            frames->width = width_;
            frames->height = height_;
            frames->initial_pool_size = 8;
            if (int status = av_hwframe_ctx_init(hwFrames_.get()); status < 0) return status;
            ctx->pix_fmt = AV_PIX_FMT_VAAPI;
            ctx->hw_frames_ctx = av_buffer_ref(hwFrames_.get());
            if (lowLatency_) av_dict_set(&options, "async_depth", "1", 0);
        } else {
            ctx->pix_fmt = AV_PIX_FMT_NV12;
            ctx->thread_count = encoderThreads();
            av_dict_set(&options, "preset", "ultrafast", 0);
            if (lowLatency_) av_dict_set(&options, "tune", "zerolatency", 0);
            // A forced key frame must be an IDR (the phone starts decoding there); no scene-cut
            // key frames; rate control by frame count, since frames come only when the screen
            // changes and their times say nothing about the bits a frame may take.
            av_dict_set(&options, "forced-idr", "1", 0);
            av_dict_set(&options, "x264-params", "scenecut=0:force-cfr=1", 0);
        }
        int status = avcodec_open2(ctx.get(), encoder_, &options);
        av_dict_free(&options);
        if (status < 0) return status;
        context_ = std::move(ctx);
        return 0;
    }

    // The mean is the target and the window's limit bounds only bursts. The rate model fills a
    // buffer at the target, so any window of `seconds` carries at most the buffer plus the
    // target times the window: the limit's excess over the target would allow half a second of
    // it (for 1.5 times the rate in one second). The buffer is also the largest a key frame
    // gets, and a key frame of half a second queues that long on a link that carries the
    // target, so it is held to 0.15 s, and never under six frames: a tighter buffer leaves
    // libx264 well short of the target on busy content. The cap's rate equal to the average
    // matters for libx264: its average stays the one it opened with unless the two are equal
    // (then a change moves both), and with a cap above the average the stream runs at the cap.
    static void applyRate(AVCodecContext* ctx, std::int64_t bitrate, const DataRateLimit& limit, int frameRate) {
        ctx->bit_rate = bitrate;
        ctx->rc_max_rate = bitrate;
        const double burstBits = limit.bytes * 8.0 - double(bitrate) * double(limit.seconds);
        const double keyframeBits = double(bitrate) * keyframeSeconds;
        const double sixFrames = 6.0 * double(bitrate) / double(std::max(frameRate, 1));
        ctx->rc_buffer_size =
            int(std::min(std::max(std::min(burstBits, keyframeBits), sixFrames), double(INT32_MAX)));
    }
    static constexpr double keyframeSeconds = 0.15;

    void run() {
        UniqueLock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&]() LUMETRA_REQUIRES(lock_) { return pending_ || stopping_; });
            if (!pending_) return;
            Job job = std::move(*pending_);
            pending_.reset();
            busy_ = true;
            const bool rateChanged = rateChanged_;
            const std::int64_t bitrate = bitrate_;
            const DataRateLimit limit = limit_;
            guard.unlock();
            if (rateChanged) {
                if (isX264()) {
                    // libx264 reconfigures itself from these fields before the next frame.
                    applyRate(context_.get(), bitrate, limit, frameRate_);
                    LockGuard g(lock_);
                    rateChanged_ = false;
                } else {
                    drain(nullptr);
                    context_.reset();
                    int status = openContext();
                    if (status < 0) handler_(status, nullptr);
                    job.force = true;  // a reopened encoder starts with a key frame
                }
            }
            if (context_) encodeOne(job);
            guard.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    void encodeOne(const Job& job) {
        FramePtr frame(av_frame_alloc());
        if (!frame || av_frame_ref(frame.get(), job.buffer.avFrame()) < 0) {
            handler_(AVERROR(ENOMEM), nullptr);
            return;
        }
        if (hwFrames_) {
            FramePtr surface(av_frame_alloc());
            int status = surface ? av_hwframe_get_buffer(hwFrames_.get(), surface.get(), 0) : AVERROR(ENOMEM);
            if (status == 0) status = av_hwframe_transfer_data(surface.get(), frame.get(), 0);
            if (status < 0) {
                handler_(status, nullptr);
                return;
            }
            frame = std::move(surface);
        }
        frame->pts = job.pts;
        frame->pict_type = job.force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const auto start = std::chrono::steady_clock::now();
        int status = avcodec_send_frame(context_.get(), frame.get());
        if (status < 0) {
            handler_(status, nullptr);
            return;
        }
        drain(&start);
    }

    // Delivers every packet the codec has ready; with `start` null, flushes the codec first.
    void drain(const std::chrono::steady_clock::time_point* start) {
        if (!context_) return;
        if (!start && avcodec_send_frame(context_.get(), nullptr) < 0) return;
        PacketPtr packet(av_packet_alloc());
        if (!packet) return;
        for (;;) {
            int status = avcodec_receive_packet(context_.get(), packet.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status < 0) {
                handler_(status, nullptr);
                return;
            }
            deliver(*packet, start);
            av_packet_unref(packet.get());
        }
    }

    void deliver(const AVPacket& packet, const std::chrono::steady_clock::time_point* start) {
        const auto syntax = codec_ == CompressionCodec::hevc ? annexb::Syntax::hevc : annexb::Syntax::h264;
        annexb::AccessUnit unit = annexb::convert(ByteView(packet.data, size_t(packet.size)), syntax);
        if (!unit.parameterSets.empty()) {
            parameterSets_ = std::move(unit.parameterSets);
        } else if (parameterSets_.empty() && context_->extradata_size > 0) {
            parameterSets_ = annexb::convert(ByteView(context_->extradata, size_t(context_->extradata_size)), syntax)
                                 .parameterSets;
        }
        EncodedSample sample;
        sample.keyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0 || unit.hasIdr;
        sample.ptsMicros = packet.pts;
        sample.parameterSets = parameterSets_;
        sample.data = std::move(unit.frame);
        if (start) {
            sample.encodeMillis =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *start).count();
        }
        handler_(0, &sample);
    }

    const CompressionCodec codec_;
    const int width_;
    const int height_;
    const AVCodec* const encoder_;
    const BufferPtr device_;
    const bool lowLatency_;
    const OutputHandler handler_;

    // Set before prepareToEncodeFrames(), read by the worker afterwards.
    bool reordering_ = true;
    ProfileLevel profile_ = ProfileLevel::h264HighAutoLevel;
    int frameRate_ = 30;
    int keyInterval_ = 1 << 20;
    int keyDuration_ = 3600;

    // Worker thread only (and openContext before the worker starts).
    CodecContextPtr context_;
    BufferPtr hwFrames_;
    std::vector<Bytes> parameterSets_;

    mutable Mutex lock_;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::optional<Job> pending_ LUMETRA_GUARDED_BY(lock_);
    bool busy_ LUMETRA_GUARDED_BY(lock_) = false;
    bool stopping_ LUMETRA_GUARDED_BY(lock_) = false;
    std::uint64_t replaced_ LUMETRA_GUARDED_BY(lock_) = 0;
    std::int64_t bitrate_ LUMETRA_GUARDED_BY(lock_) = 2'000'000;
    DataRateLimit limit_ LUMETRA_GUARDED_BY(lock_){2'000'000 / 8 * 1.5, 1};
    bool rateChanged_ LUMETRA_GUARDED_BY(lock_) = false;
    std::thread worker_;
};

}  // namespace

Result<std::unique_ptr<CompressionSession>, int> CompressionSession::create(CompressionCodec codec, std::int32_t width,
                                                                            std::int32_t height,
                                                                            const EncoderSpecification& spec,
                                                                            OutputHandler handler) {
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || !handler) return fail(AVERROR(EINVAL));
    // libx264 prints statistics at every close; warnings and errors are enough.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    });
    const bool lowLatency = spec.enableLowLatencyRateControl;
    BufferPtr device = openVaapiDevice();
    const AVCodec* encoder = nullptr;
    if (device) {
        encoder = avcodec_find_encoder_by_name(codec == CompressionCodec::hevc ? "hevc_vaapi" : "h264_vaapi");
        if (!encoder) device.reset();
    }
    if (!encoder && codec == CompressionCodec::h264) encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) return fail(AVERROR_ENCODER_NOT_FOUND);
    return std::unique_ptr<CompressionSession>(
        new FFmpegSession(codec, width, height, encoder, std::move(device), lowLatency, std::move(handler)));
}

}  // namespace lumetra
