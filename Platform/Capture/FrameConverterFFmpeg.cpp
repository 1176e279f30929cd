#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Capture/ColorConvert.hpp"
#include "Platform/Capture/FrameConverter.hpp"
#include "Platform/VideoCompression/ffmpeg/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/opt.h>
#include "Platform/Dispatch/ThreadAnnotations.hpp"
}

namespace lumetra {

using namespace ffmpeg;

void drawCursor(std::uint8_t* bgr0, int stride, int width, int height, const CursorOverlay& cursor) {
    if (!cursor.argb) return;
    const int x0 = std::max(cursor.x, 0), x1 = std::min(cursor.x + cursor.width, width);
    const int y0 = std::max(cursor.y, 0), y1 = std::min(cursor.y + cursor.height, height);
    for (int y = y0; y < y1; ++y) {
        const std::uint32_t* src = cursor.argb + size_t(y - cursor.y) * size_t(cursor.width);
        std::uint8_t* row = bgr0 + size_t(y) * size_t(stride);
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t p = src[x - cursor.x];
            const unsigned a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = row + size_t(x) * 4;
            const unsigned keep = 255 - a;  // premultiplied: out = src + dst * (1 - alpha)
            d[0] = std::uint8_t(std::min(255u, (p & 0xff) + (d[0] * keep + 127) / 255));
            d[1] = std::uint8_t(std::min(255u, ((p >> 8) & 0xff) + (d[1] * keep + 127) / 255));
            d[2] = std::uint8_t(std::min(255u, ((p >> 16) & 0xff) + (d[2] * keep + 127) / 255));
        }
    }
}

namespace {

// A few threads that split the row pairs of one frame with the calling thread.
class RowWorkers {
public:
    explicit RowWorkers(int threads) {
        for (int i = 1; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
    }
    ~RowWorkers() {
        {
            LockGuard guard(lock_);
            stopping_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Runs job(first, end) over [0, pairs) in slices, one per thread, and waits for all.
    void run(int pairs, const std::function<void(int, int)>& job) {
        const int parts = int(threads_.size()) + 1;
        {
            LockGuard guard(lock_);
            job_ = &job;
            pairs_ = pairs;
            pending_ = parts - 1;
            ++generation_;
        }
        start_.notify_all();
        job(0, slice(0, parts, pairs).second);
        UniqueLock guard(lock_);
        done_.wait(guard, [&]() LUMETRA_REQUIRES(lock_) { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    static std::pair<int, int> slice(int index, int parts, int pairs) {
        return {pairs * index / parts, pairs * (index + 1) / parts};
    }

    void work(int index) {
        std::uint64_t seen = 0;
        UniqueLock guard(lock_);
        for (;;) {
            start_.wait(guard, [&]() LUMETRA_REQUIRES(lock_) { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            const auto* job = job_;
            const auto [first, end] = slice(index, int(threads_.size()) + 1, pairs_);
            guard.unlock();
            (*job)(first, end);
            guard.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    Mutex lock_;
    std::condition_variable_any start_, done_;
    const std::function<void(int, int)>* job_ LUMETRA_GUARDED_BY(lock_) = nullptr;
    int pairs_ LUMETRA_GUARDED_BY(lock_) = 0;
    int pending_ LUMETRA_GUARDED_BY(lock_) = 0;
    std::uint64_t generation_ LUMETRA_GUARDED_BY(lock_) = 0;
    bool stopping_ LUMETRA_GUARDED_BY(lock_) = false;
};

}  // namespace

struct FrameConverter::State {
    // Even source sizes: our own conversion at the source size, then swscale scales the NV12
    // when the sizes differ. Odd source sizes: swscale does everything.
    bool ownConversion = false;
    std::unique_ptr<RowWorkers> workers;
    FramePtr full;  // the source-size NV12 frame before scaling
    SwsPtr sws;
    BufferPoolPtr pool;
    int stride = 0;
};

namespace {
void keepSource(void*, std::uint8_t*) {}  // the captured pixels belong to the caller
}

FrameConverter::FrameConverter(int sourceWidth, int sourceHeight, int width, int height, std::unique_ptr<State> state)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), width_(width), height_(height),
      state_(std::move(state)) {}

FrameConverter::~FrameConverter() = default;

Result<std::unique_ptr<FrameConverter>, CaptureError> FrameConverter::create(int sourceWidth, int sourceHeight,
                                                                            int width, int height, int threads) {
    auto failure = [](std::string what) { return fail(CaptureError{CaptureError::Code::conversion, std::move(what)}); };
    if (sourceWidth <= 0 || sourceHeight <= 0 || width < 2 || height < 2 || width % 2 || height % 2) {
        return failure("bad conversion size");
    }
    auto state = std::make_unique<State>();
    state->ownConversion = sourceWidth % 2 == 0 && sourceHeight % 2 == 0;
    const bool scaled = sourceWidth != width || sourceHeight != height;
    if (state->ownConversion) {
        state->workers = std::make_unique<RowWorkers>(std::max(1, threads));
        if (scaled) {
            state->full.reset(av_frame_alloc());
            if (!state->full) return failure("out of memory");
            state->full->format = AV_PIX_FMT_NV12;
            state->full->width = sourceWidth;
            state->full->height = sourceHeight;
            if (av_frame_get_buffer(state->full.get(), 64) < 0) return failure("out of memory");
        }
    }
    if (!state->ownConversion || scaled) {
        state->sws.reset(sws_alloc_context());
        if (!state->sws) return failure("out of memory");
        SwsContext* s = state->sws.get();
        av_opt_set_int(s, "srcw", sourceWidth, 0);
        av_opt_set_int(s, "srch", sourceHeight, 0);
        av_opt_set_int(s, "src_format", state->ownConversion ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(s, "dstw", width, 0);
        av_opt_set_int(s, "dsth", height, 0);
        av_opt_set_int(s, "dst_format", AV_PIX_FMT_NV12, 0);
        av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0);
        // Slice threads: single-threaded scaling of a large screen takes several times as long.
        av_opt_set_int(s, "threads", std::max(1, threads), 0);
        if (int status = sws_init_context(s, nullptr, nullptr); status < 0) {
            return failure("swscale: " + errorText(status));
        }
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Full-range RGB in, BT.709 limited range out (NV12 in stays as it is).
        sws_setColorspaceDetails(s, bt709, state->ownConversion ? 0 : 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }

    state->stride = FFALIGN(width, 64);
    const size_t bytes = size_t(state->stride) * size_t(height) * 3 / 2;
    state->pool.reset(av_buffer_pool_init(bytes, av_buffer_alloc));
    if (!state->pool) return failure("out of memory");
    return std::unique_ptr<FrameConverter>(new FrameConverter(sourceWidth, sourceHeight, width, height, std::move(state)));
}

Result<PixelBuffer, CaptureError> FrameConverter::convert(const std::uint8_t* bgr0, int stride) {
    auto failure = [](std::string what) { return fail(CaptureError{CaptureError::Code::conversion, std::move(what)}); };
    FramePtr out(av_frame_alloc());
    if (!out) return failure("out of memory");
    out->buf[0] = av_buffer_pool_get(state_->pool.get());
    if (!out->buf[0]) return failure("out of memory");
    out->format = AV_PIX_FMT_NV12;
    out->width = width_;
    out->height = height_;
    out->data[0] = out->buf[0]->data;
    out->linesize[0] = state_->stride;
    out->data[1] = out->data[0] + size_t(state_->stride) * size_t(height_);
    out->linesize[1] = state_->stride;
    out->color_range = AVCOL_RANGE_MPEG;
    out->colorspace = AVCOL_SPC_BT709;
    out->color_primaries = AVCOL_PRI_BT709;
    out->color_trc = AVCOL_TRC_BT709;

    if (state_->ownConversion) {
        AVFrame* target = state_->full ? state_->full.get() : out.get();
        state_->workers->run(sourceHeight_ / 2, [&](int first, int end) {
            convertBgr0ToNv12(bgr0, stride, target->data[0], target->linesize[0], target->data[1], target->linesize[1],
                              sourceWidth_, first, end);
        });
        if (state_->full) {
            if (int status = sws_scale_frame(state_->sws.get(), out.get(), state_->full.get()); status < 0) {
                return failure("swscale: " + errorText(status));
            }
        }
    } else {
        FramePtr source(av_frame_alloc());
        if (!source) return failure("out of memory");
        source->format = AV_PIX_FMT_BGR0;
        source->width = sourceWidth_;
        source->height = sourceHeight_;
        source->data[0] = const_cast<std::uint8_t*>(bgr0);
        source->linesize[0] = stride;
        // A reference-counted wrapper, so that swscale references the pixels instead of copying them.
        source->buf[0] = av_buffer_create(source->data[0], size_t(stride) * size_t(sourceHeight_), keepSource, nullptr,
                                          AV_BUFFER_FLAG_READONLY);
        if (!source->buf[0]) return failure("out of memory");
        if (int status = sws_scale_frame(state_->sws.get(), out.get(), source.get()); status < 0) {
            return failure("swscale: " + errorText(status));
        }
    }
    framesOut_->fetch_add(1);
    return PixelBuffer::adopt(out.release(), [count = framesOut_] { count->fetch_sub(1); });
}

}  // namespace lumetra
