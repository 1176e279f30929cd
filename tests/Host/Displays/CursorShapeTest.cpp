// Cursor shapes from XFixes images: the 2x bitmap, straight alpha, PNG and fingerprint.
#include <gtest/gtest.h>

#include <cstring>

#include "LumetraHost/Displays/CursorShape.hpp"
#include "Host/Displays/PngDecode.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

CursorImage image(uint32_t w, uint32_t h, uint32_t pixel, int hotX = 0, int hotY = 0) {
    CursorImage img;
    img.width = w;
    img.height = h;
    img.hotX = hotX;
    img.hotY = hotY;
    img.argb.assign(size_t(w) * h, pixel);
    return img;
}

}  // namespace

TEST(CursorShapeMake, DrawsAtTwiceThePointSizeWithStraightAlpha) {
    auto img = image(16, 16, 0x80400000);  // half-transparent red, premultiplied
    img.argb[1] = 0xFF0000FF;              // one opaque blue pixel at (1, 0)
    auto shape = CursorShape::make(img);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->size, (CursorShape::Size{16, 16}));
    EXPECT_EQ(shape->bitmap.size, shape->size);
    EXPECT_EQ(std::tie(shape->bitmap.pixelsWide, shape->bitmap.pixelsHigh), std::make_tuple(32u, 32u));
    const auto& d = shape->bitmap.data;
    auto at = [&](int x, int y) { return std::vector<uint8_t>(d.begin() + y * 128 + x * 4, d.begin() + y * 128 + x * 4 + 4); };
    EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{0x80, 0, 0, 0x80}));
    for (auto [x, y] : {std::pair{2, 0}, {3, 0}, {2, 1}, {3, 1}}) EXPECT_EQ(at(x, y), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(at(4, 0), at(0, 0));

    uint32_t w = 0, h = 0;
    EXPECT_EQ(decodePng(shape->pngData(), w, h), d);
    EXPECT_EQ(std::tie(w, h), std::make_tuple(32u, 32u));
}

TEST(CursorShapeMake, FingerprintFollowsHotSpotAndPixels) {
    auto base = CursorShape::make(image(8, 8, 0xFF000000, 1, 2))->fingerprint;
    struct Case {
        const char* what;
        CursorImage img;
        bool same;
    } cases[] = {
        {"same image", image(8, 8, 0xFF000000, 1, 2), true},
        {"other hot spot", image(8, 8, 0xFF000000, 2, 1), false},
        {"other pixels", image(8, 8, 0xFFFFFFFF, 1, 2), false},
        {"other size", image(8, 9, 0xFF000000, 1, 2), false},
    };
    for (auto& c : cases) EXPECT_EQ(CursorShape::make(c.img)->fingerprint == base, c.same) << c.what;
    EXPECT_FALSE(CursorShape::make(image(0, 0, 0)));
    EXPECT_FALSE(CursorShape::make(image(0, 16, 0)));
}


// Sizes and hot spots are in the captured display's points; the bitmap stays at twice the point
// size, which on a 2x display is the cursor's own pixels.
TEST(CursorShapeMake, PointsFollowTheDisplaysPixelsPerPoint) {
    auto img = image(16, 16, 0xFF000000, 6, 4);
    img.argb[1] = 0xFF0000FF;  // one blue pixel at (1, 0)
    struct Case {
        double pixelsPerPoint;
        CursorShape::Size size;
        CursorShape::Point hotSpot;
        uint32_t bitmapSide;
        int blueFrom, blueTo;  // the blue pixel's columns in the bitmap's first row
    };
    for (auto c : {Case{1, {16, 16}, {6, 4}, 32, 2, 3}, Case{2, {8, 8}, {3, 2}, 16, 1, 1}}) {
        auto shape = CursorShape::make(img, c.pixelsPerPoint);
        ASSERT_TRUE(shape) << c.pixelsPerPoint;
        EXPECT_EQ(shape->size, c.size) << c.pixelsPerPoint;
        EXPECT_EQ(shape->hotSpot, c.hotSpot) << c.pixelsPerPoint;
        EXPECT_EQ(shape->bitmap.size, c.size) << c.pixelsPerPoint;
        EXPECT_EQ(std::tie(shape->bitmap.pixelsWide, shape->bitmap.pixelsHigh), std::tie(c.bitmapSide, c.bitmapSide));
        const auto& d = shape->bitmap.data;
        for (int x = 0; x < 4; ++x) {
            bool blue = x >= c.blueFrom && x <= c.blueTo;
            EXPECT_EQ(d[size_t(x) * 4 + 2], blue ? 0xFF : 0) << c.pixelsPerPoint << " column " << x;
        }
        uint32_t w = 0, h = 0;
        EXPECT_EQ(decodePng(shape->pngData(), w, h), d);
        EXPECT_EQ(w, c.bitmapSide);
    }
}
