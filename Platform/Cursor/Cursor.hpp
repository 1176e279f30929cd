#pragma once
// The system cursor's current image, through XFixes (which the screen grab never contains).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Result.hpp"

namespace lumetra {

class SharedXDisplay;

enum class CursorError : uint8_t { cannotOpen };

struct CursorImage {
    uint32_t width = 0, height = 0;  // pixels
    int32_t hotX = 0, hotY = 0;
    uint32_t serial = 0;             // changes whenever the server's cursor changes
    // width x height pixels, row by row, each 0xAARRGGBB with premultiplied alpha (as XFixes
    // hands them out).
    std::vector<uint32_t> argb;
};

class CursorSource {
public:
    // Works over `display`, which the object keeps open, once XFixes is there. Thread-safe.
    static Result<std::unique_ptr<CursorSource>, CursorError> open(SharedXDisplay& display);
    virtual ~CursorSource() = default;
    // Nothing when the server gives no image.
    virtual std::optional<CursorImage> current() = 0;
};

}  // namespace lumetra
