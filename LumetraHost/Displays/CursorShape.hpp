#pragma once
// The shape of the system cursor for a phone that draws its own: the image at twice its point
// size, its hot spot and point size, and a fingerprint so an unchanged shape is not sent again.
// X cursors are in pixels; points are those of the captured display (2 pixels per point on our
// virtual display, where the bitmap then holds the cursor's own pixels).
#include <cstdint>
#include <optional>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "Platform/Cursor/Cursor.hpp"

namespace lumetra {

struct CursorShape {
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };
    // 8 bits per sample, RGBA, straight alpha, rows top to bottom, `size` as its logical size.
    struct Bitmap {
        uint32_t pixelsWide = 0, pixelsHigh = 0;
        uint32_t bytesPerRow = 0;
        Size size;
        std::vector<uint8_t> data;
    };

    // Hash of the hot spot and the bitmap's bytes, seeded per process: equal shapes give equal
    // fingerprints within one run only, so it is never stored or sent.
    int64_t fingerprint = 0;
    Point hotSpot;  // points
    Size size;      // points
    Bitmap bitmap;

    // The current system cursor read from `source`, as seen on a display of `pixelsPerPoint`;
    // nothing when there is none or its image is empty.
    static std::optional<CursorShape> current(CursorSource& source, double pixelsPerPoint = 1);
    // The shape of one XFixes image on a display of `pixelsPerPoint` (1 or more).
    static std::optional<CursorShape> make(const CursorImage& image, double pixelsPerPoint = 1);

    // The bitmap as PNG; empty if encoding fails.
    Bytes pngData() const;
};

}  // namespace lumetra
