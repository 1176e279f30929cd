#pragma once
// What screen capture works with: the displays it can see, the shape of a capture and its errors.
#include <cstdint>
#include <string>

namespace lumetra {

// One display as capture sees it: its rectangle on the X screen in pixels and its size in
// points (pixels divided by its scale).
struct CaptureDisplay {
    std::uint32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t widthPx = 0;
    std::uint32_t heightPx = 0;
    float widthPt = 0;
    float heightPt = 0;
    bool isMain = false;
};

struct CaptureError {
    enum class Code : std::uint8_t {
        connection,   // the X display could not be opened or went away
        unsupported,  // a needed extension or pixel format is missing
        grab,         // reading the screen failed
        conversion,   // scaling or colour conversion failed
        stopped,      // the stream was stopped
    };
    Code code = Code::grab;
    std::string message;

    const std::string& description() const { return message; }
};

// The shape of a running capture. Frames are NV12, BT.709 limited range.
struct StreamConfiguration {
    // The display's rectangle on the X screen; only these pixels are read.
    std::int32_t sourceX = 0;
    std::int32_t sourceY = 0;
    std::uint32_t sourceWidth = 0;
    std::uint32_t sourceHeight = 0;
    // The size of the delivered frames (even).
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // At most this many frames per second.
    int maxFrameRate = 60;
    bool showsCursor = true;
    // Frames delivered and not yet released; a full queue holds back the next frame.
    int queueDepth = 5;

    bool operator==(const StreamConfiguration&) const = default;
};

}  // namespace lumetra
