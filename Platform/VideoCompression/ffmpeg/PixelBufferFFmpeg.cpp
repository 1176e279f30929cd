#include "Platform/VideoCompression/PixelBuffer.hpp"

#include <cstring>

#include "Platform/VideoCompression/ffmpeg/FFmpegHandles.hpp"

namespace lumetra {

PixelBuffer PixelBuffer::allocateNV12(int width, int height) {
    ffmpeg::FramePtr frame(av_frame_alloc());
    if (!frame) return {};
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 64) < 0) return {};
    for (int p = 0; p < 2; ++p) {
        std::memset(frame->data[p], p == 0 ? 16 : 128, size_t(frame->linesize[p]) * size_t(p == 0 ? height : height / 2));
    }
    return adopt(frame.release());
}

PixelBuffer PixelBuffer::adopt(AVFrame* frame, std::function<void()> onRelease) {
    PixelBuffer buffer;
    buffer.frame_ = std::shared_ptr<AVFrame>(frame, [release = std::move(onRelease)](AVFrame* f) {
        av_frame_free(&f);
        if (release) release();
    });
    return buffer;
}

int PixelBuffer::width() const { return frame_ ? frame_->width : 0; }
int PixelBuffer::height() const { return frame_ ? frame_->height : 0; }
std::uint8_t* PixelBuffer::plane(int index) const { return frame_ ? frame_->data[index] : nullptr; }
int PixelBuffer::stride(int index) const { return frame_ ? frame_->linesize[index] : 0; }

}  // namespace lumetra
