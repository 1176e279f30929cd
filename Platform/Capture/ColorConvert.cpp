#include "Platform/Capture/ColorConvert.hpp"

#include <cstddef>

namespace lumetra {

namespace {
// BT.709 with the limited-range scale (219 for luma, 224 for chroma, over 255), times 2^15.
constexpr std::int32_t yr = 5983, yg = 20127, yb = 2032;
constexpr std::int32_t ur = -3298, ug = -11094, ub = 14392;
constexpr std::int32_t vr = 14392, vg = -13072, vb = -1320;

inline void lumaRow(const std::uint32_t* __restrict in, std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = in[x];
        const std::int32_t b = std::int32_t(p & 0xff), g = std::int32_t((p >> 8) & 0xff),
                           r = std::int32_t((p >> 16) & 0xff);
        out[x] = std::uint8_t((yr * r + yg * g + yb * b + (16 << 15) + (1 << 14)) >> 15);
    }
}

inline void chromaRow(const std::uint32_t* __restrict top, const std::uint32_t* __restrict bottom,
                      std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width / 2; ++x) {
        const std::uint32_t a = top[2 * x], b = top[2 * x + 1], c = bottom[2 * x], d = bottom[2 * x + 1];
        const std::int32_t sb = std::int32_t((a & 0xff) + (b & 0xff) + (c & 0xff) + (d & 0xff));
        const std::int32_t sg = std::int32_t(((a >> 8) & 0xff) + ((b >> 8) & 0xff) + ((c >> 8) & 0xff) + ((d >> 8) & 0xff));
        const std::int32_t sr =
            std::int32_t(((a >> 16) & 0xff) + ((b >> 16) & 0xff) + ((c >> 16) & 0xff) + ((d >> 16) & 0xff));
        // Sums of four pixels: two more bits of scale.
        out[2 * x] = std::uint8_t((ur * sr + ug * sg + ub * sb + (128 << 17) + (1 << 16)) >> 17);
        out[2 * x + 1] = std::uint8_t((vr * sr + vg * sg + vb * sb + (128 << 17) + (1 << 16)) >> 17);
    }
}
}  // namespace

#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void convertBgr0ToNv12(const std::uint8_t* bgr0, int bgrStride, std::uint8_t* y, int yStride, std::uint8_t* uv,
                       int uvStride, int width, int firstPair, int endPair) {
    for (int pair = firstPair; pair < endPair; ++pair) {
        const auto* top = reinterpret_cast<const std::uint32_t*>(bgr0 + std::size_t(2 * pair) * std::size_t(bgrStride));
        const auto* bottom = reinterpret_cast<const std::uint32_t*>(bgr0 + std::size_t(2 * pair + 1) * std::size_t(bgrStride));
        lumaRow(top, y + std::size_t(2 * pair) * std::size_t(yStride), width);
        lumaRow(bottom, y + std::size_t(2 * pair + 1) * std::size_t(yStride), width);
        chromaRow(top, bottom, uv + std::size_t(pair) * std::size_t(uvStride), width);
    }
}

}  // namespace lumetra
