#include <algorithm>

#include "Platform/Capture/FrameConverter.hpp"
#include "Platform/VideoCompression/ffmpeg/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace lumetra {

using namespace ffmpeg;

void drawCursor(std::uint8_t* bgr0, int stride, int width, int height, const CursorImage& cursor) {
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

struct FrameConverter::State {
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
    state->sws.reset(sws_alloc_context());
    if (!state->sws) return failure("out of memory");
    SwsContext* s = state->sws.get();
    av_opt_set_int(s, "srcw", sourceWidth, 0);
    av_opt_set_int(s, "srch", sourceHeight, 0);
    av_opt_set_int(s, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(s, "dstw", width, 0);
    av_opt_set_int(s, "dsth", height, 0);
    av_opt_set_int(s, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0);
    // Slice threads: single-threaded conversion of a large screen takes about four times as long.
    av_opt_set_int(s, "threads", std::max(1, threads), 0);
    if (int status = sws_init_context(s, nullptr, nullptr); status < 0) {
        return failure("swscale: " + errorText(status));
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Source: full-range RGB; destination: BT.709 limited range.
    sws_setColorspaceDetails(s, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);

    state->stride = FFALIGN(width, 64);
    const size_t bytes = size_t(state->stride) * size_t(height) * 3 / 2;
    state->pool.reset(av_buffer_pool_init(bytes, av_buffer_alloc));
    if (!state->pool) return failure("out of memory");
    return std::unique_ptr<FrameConverter>(new FrameConverter(sourceWidth, sourceHeight, width, height, std::move(state)));
}

Result<PixelBuffer, CaptureError> FrameConverter::convert(const std::uint8_t* bgr0, int stride) {
    auto failure = [](std::string what) { return fail(CaptureError{CaptureError::Code::conversion, std::move(what)}); };
    FramePtr source(av_frame_alloc());
    FramePtr out(av_frame_alloc());
    if (!source || !out) return failure("out of memory");
    source->format = AV_PIX_FMT_BGR0;
    source->width = sourceWidth_;
    source->height = sourceHeight_;
    source->data[0] = const_cast<std::uint8_t*>(bgr0);
    source->linesize[0] = stride;
    // A reference-counted wrapper, so that swscale references the pixels instead of copying them.
    source->buf[0] = av_buffer_create(source->data[0], size_t(stride) * size_t(sourceHeight_), keepSource, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
    out->buf[0] = av_buffer_pool_get(state_->pool.get());
    if (!source->buf[0] || !out->buf[0]) return failure("out of memory");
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
    if (int status = sws_scale_frame(state_->sws.get(), out.get(), source.get()); status < 0) {
        return failure("swscale: " + errorText(status));
    }
    framesOut_->fetch_add(1);
    return PixelBuffer::adopt(out.release(), [count = framesOut_] { count->fetch_sub(1); });
}

}  // namespace lumetra
