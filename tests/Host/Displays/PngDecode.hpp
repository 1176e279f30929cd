#pragma once
// PNG decoding for tests, with libpng's own reader.
#include <png.h>

#include <cstring>
#include <vector>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::test {

// RGBA rows; empty when the data is not a PNG.
inline std::vector<uint8_t> decodePng(const Bytes& png, uint32_t& w, uint32_t& h) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
    w = img.width;
    h = img.height;
    return out;
}


}  // namespace lumetra::test
