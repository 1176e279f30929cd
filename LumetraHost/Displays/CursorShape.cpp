#include "LumetraHost/Displays/CursorShape.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "Platform/Image/PNG.hpp"

namespace lumetra {

namespace {

// FNV-1a over 64 bits, started from a per-process random basis.
class Hasher {
public:
    Hasher() : h_(seed()) {}
    void add(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            h_ ^= b[i];
            h_ *= 0x100000001b3ULL;
        }
    }
    void add(double d) {
        if (d == 0) d = 0;  // minus zero hashes as zero
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        add(&bits, sizeof bits);
    }
    int64_t finish() const { return static_cast<int64_t>(h_); }

private:
    static uint64_t seed() {
        static const uint64_t s = [] {
            std::random_device rd;
            return (uint64_t(rd()) << 32 | rd()) ^ 0xcbf29ce484222325ULL;
        }();
        return s;
    }
    uint64_t h_;
};

uint8_t unpremultiply(uint32_t c, uint32_t a) { return a ? static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a)) : 0; }

}  // namespace

std::optional<CursorShape> CursorShape::make(const CursorImage& image, double pixelsPerPoint) {
    if (image.width == 0 || image.height == 0 || image.argb.size() != size_t(image.width) * image.height)
        return std::nullopt;
    const double scale = pixelsPerPoint >= 1 ? pixelsPerPoint : 1;
    CursorShape shape;
    shape.size = {double(image.width) / scale, double(image.height) / scale};
    shape.hotSpot = {double(image.hotX) / scale, double(image.hotY) / scale};
    auto& bm = shape.bitmap;
    bm.pixelsWide = std::max<uint32_t>(1, static_cast<uint32_t>(shape.size.width * 2));
    bm.pixelsHigh = std::max<uint32_t>(1, static_cast<uint32_t>(shape.size.height * 2));
    bm.bytesPerRow = bm.pixelsWide * 4;
    bm.size = shape.size;
    bm.data.resize(size_t(bm.bytesPerRow) * bm.pixelsHigh);
    // Nearest source pixel: on a 1x display every pixel becomes a 2 x 2 block, so edges stay as
    // sharp as on screen; on a 2x display the pixels are the cursor's own.
    const double step = scale / 2;
    for (uint32_t y = 0; y < bm.pixelsHigh; ++y) {
        uint8_t* row = bm.data.data() + size_t(y) * bm.bytesPerRow;
        auto sy = std::min<size_t>(image.height - 1, static_cast<size_t>(y * step));
        for (uint32_t x = 0; x < bm.pixelsWide; ++x) {
            auto sx = std::min<size_t>(image.width - 1, static_cast<size_t>(x * step));
            uint32_t p = image.argb[sy * image.width + sx];
            uint32_t a = p >> 24;
            row[4 * x + 0] = unpremultiply((p >> 16) & 0xFF, a);
            row[4 * x + 1] = unpremultiply((p >> 8) & 0xFF, a);
            row[4 * x + 2] = unpremultiply(p & 0xFF, a);
            row[4 * x + 3] = static_cast<uint8_t>(a);
        }
    }
    Hasher h;
    h.add(shape.hotSpot.x);
    h.add(shape.hotSpot.y);
    h.add(bm.data.data(), bm.data.size());
    shape.fingerprint = h.finish();
    return shape;
}

std::optional<CursorShape> CursorShape::current(CursorSource& source, double pixelsPerPoint) {
    auto image = source.current();
    if (!image) return std::nullopt;
    return make(*image, pixelsPerPoint);
}

Bytes CursorShape::pngData() const {
    if (bitmap.data.empty()) return {};
    return encodeRGBAPNG(bitmap.pixelsWide, bitmap.pixelsHigh, bitmap.bytesPerRow, bitmap.data.data());
}

}  // namespace lumetra
