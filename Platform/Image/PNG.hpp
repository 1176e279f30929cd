#pragma once
// PNG encoding of raw pixel buffers.
#include <cstddef>
#include <cstdint>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

// 8-bit RGBA pixels, `bytesPerRow` apart (at least 4 x width), as a PNG file. Empty for an empty
// image or when encoding fails.
Bytes encodeRGBAPNG(uint32_t width, uint32_t height, size_t bytesPerRow, const uint8_t* pixels);

}  // namespace lumetra
