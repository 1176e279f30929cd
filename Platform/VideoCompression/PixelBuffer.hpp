#pragma once
// A captured image in the encoder's native format: NV12 (a Y plane, then interleaved Cb/Cr at
// half resolution), BT.709 limited range. Shared by reference and not changed once handed on,
// like a pixel buffer of the system's video frameworks. Cheap to copy.
#include <cstdint>
#include <functional>
#include <memory>

struct AVFrame;

namespace lumetra {

class PixelBuffer {
public:
    // Where the time of a captured frame went, for logs and benchmarks.
    struct Timing {
        double grabMillis = 0;
        double convertMillis = 0;
    };

    PixelBuffer() = default;

    // A new zeroed NV12 image the caller fills before sharing it. Width and height are even.
    static PixelBuffer allocateNV12(int width, int height);
    // Takes ownership of an NV12 frame; `onRelease` runs when the last copy is gone.
    static PixelBuffer adopt(AVFrame* frame, std::function<void()> onRelease = {});

    explicit operator bool() const { return frame_ != nullptr; }
    int width() const;
    int height() const;
    // Plane 0 is Y, plane 1 is the interleaved CbCr.
    std::uint8_t* plane(int index) const;
    int stride(int index) const;
    const AVFrame* avFrame() const { return frame_.get(); }

    Timing timing;

private:
    std::shared_ptr<AVFrame> frame_;
};

}  // namespace lumetra
