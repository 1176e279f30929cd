#include "Platform/Image/PNG.hpp"

#include <png.h>

#include <cstring>

namespace lumetra {

Bytes encodeRGBAPNG(uint32_t width, uint32_t height, size_t bytesPerRow, const uint8_t* pixels) {
    if (!width || !height || !pixels) return {};
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = width;
    img.height = height;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    auto stride = static_cast<png_int_32>(bytesPerRow);  // in samples: 8-bit RGBA
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels, stride, nullptr)) return {};
    Bytes out(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels, stride, nullptr)) return {};
    out.resize(size);
    return out;
}

}  // namespace lumetra
