#pragma once
// The displays that can be captured right now. On X11: the RandR monitors of the screen
// (a display's ID is the XID of its first output, or 0x80000000 | the monitor's name atom
// for a monitor without outputs, as the display list numbers them); without RandR monitors, the whole root window as one display.
#include <vector>

#include "LumetraCore/Result.hpp"
#include "Platform/Capture/CaptureTypes.hpp"

namespace lumetra {

class SharedXDisplay;

// Asks over `display` (the application's connection); any thread.
Result<std::vector<CaptureDisplay>, CaptureError> shareableDisplays(SharedXDisplay& display);

}  // namespace lumetra
