#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

#include "LumetraHost/Pairing/PairingStore.hpp"

namespace lumetra {

namespace {
constexpr int kQuietZone = 4;  // modules of white around the code (ISO/IEC 18004)

void appendToBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void noFlush(png_structp) {}

// Kept free of C++ objects with destructors: libpng reports errors by longjmp.
bool writePNG(const QrImage& image, Bytes* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, out, appendToBytes, noFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
}  // namespace

std::optional<QrImage> qrImage(std::string_view text, double side) {
    QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                     0, QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    int modules = code->width;
    int generated = modules + 2 * kQuietZone;
    // The largest whole factor that fits keeps every module a sharp square of equal size; the
    // rest of the square is more white around it, split evenly.
    double fits = std::isfinite(side) ? std::floor(side / generated) : 1.0;
    int factor = fits < 1 ? 1 : fits > 64 ? 64 : static_cast<int>(fits);
    int wanted = std::isfinite(side) && side > 0 && side < 64.0 * generated ? static_cast<int>(side) : 0;
    int size = std::max(wanted, generated * factor);
    int offset = (size - generated * factor) / 2 + kQuietZone * factor;
    QrImage image;
    image.width = image.height = size;
    image.side = side;
    image.pixels.assign(static_cast<size_t>(size) * static_cast<size_t>(size), 0xFF);
    for (int my = 0; my < modules; ++my) {
        for (int mx = 0; mx < modules; ++mx) {
            if (!(code->data[my * modules + mx] & 1)) continue;
            for (int y = 0; y < factor; ++y) {
                auto* row = image.pixels.data() + static_cast<size_t>(offset + my * factor + y) * static_cast<size_t>(size);
                std::fill_n(row + offset + mx * factor, factor, 0x00);
            }
        }
    }
    QRcode_free(code);
    return image;
}

Bytes QrImage::png() const {
    Bytes out;
    if (width <= 0 || height <= 0 || !writePNG(*this, &out)) return {};
    return out;
}

}  // namespace lumetra
