#pragma once
// Scales and converts captured B,G,R,0 pixels to NV12 (BT.709, limited range) with threaded
// libswscale, into a small pool of reused frames; and draws the pointer into captured pixels.
#include <atomic>
#include <cstdint>
#include <memory>

#include "LumetraCore/Result.hpp"
#include "Platform/Capture/CaptureTypes.hpp"
#include "Platform/VideoCompression/PixelBuffer.hpp"

namespace lumetra {

// A pointer image: premultiplied A,R,G,B words, placed with its top-left corner at (x, y) of
// the captured pixels.
struct CursorOverlay {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    const std::uint32_t* argb = nullptr;
};

// Blends the pointer over B,G,R,0 pixels, clipped to the image.
void drawCursor(std::uint8_t* bgr0, int stride, int width, int height, const CursorOverlay& cursor);

class FrameConverter {
public:
    static Result<std::unique_ptr<FrameConverter>, CaptureError> create(int sourceWidth, int sourceHeight,
                                                                        int width, int height, int threads);
    ~FrameConverter();

    // Converts one image of the source size; `bgr0` is only read during the call.
    Result<PixelBuffer, CaptureError> convert(const std::uint8_t* bgr0, int stride);
    // Frames handed out and still alive.
    int framesOut() const { return framesOut_->load(); }

    int sourceWidth() const { return sourceWidth_; }
    int sourceHeight() const { return sourceHeight_; }
    int width() const { return width_; }
    int height() const { return height_; }

    struct State;

private:
    FrameConverter(int sourceWidth, int sourceHeight, int width, int height, std::unique_ptr<State> state);
    int sourceWidth_, sourceHeight_, width_, height_;
    std::unique_ptr<State> state_;
    std::shared_ptr<std::atomic<int>> framesOut_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace lumetra
