#pragma once
// B,G,R,0 pixels to NV12, BT.709 limited range, at the same size, in fixed point that the
// compiler vectorises. libswscale's RGB-to-YUV path costs 7 to 10 ms of CPU for a 1080p frame
// here (measured); this costs a fraction of that, and swscale is left only the scaling of NV12.
#include <cstdint>

namespace lumetra {

// Converts the row pairs [firstPair, endPair) of an image `width` x `height` (both even).
void convertBgr0ToNv12(const std::uint8_t* bgr0, int bgrStride, std::uint8_t* y, int yStride, std::uint8_t* uv,
                       int uvStride, int width, int firstPair, int endPair);

}  // namespace lumetra
