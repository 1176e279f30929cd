#pragma once
// The computer's displays as the rest of the host sees them: the online physical displays
// (never our virtual display, known by its vendor number), the descriptors offered to the phone,
// the display to capture for "the main display", and a cheap signature of the arrangement.
// Every function reads one shared X connection ($DISPLAY at first use) and may run on any
// thread; with no X display they report nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include "LumetraCore/ProtocolValues.hpp"

namespace lumetra {

// Online displays in the server's order, without our virtual display.
std::vector<uint32_t> onlineDisplays();
// Descriptors of onlineDisplays(); refreshes the screen-name cache from the displays' EDIDs.
std::vector<DisplayDescriptor> displayDescriptors();
// One descriptor: the cached screen name, else "内建显示器" for a built-in panel, else
// "显示器 N" with N = index + 1.
DisplayDescriptor displayDescriptor(int index, uint32_t displayID);
// The primary display when it is online, else the first online display, else the primary's id.
uint32_t captureDisplayID();
// Per online display: id << 32 | widthPt << 16 | heightPt (0 x 0 without a mode).
std::vector<uint64_t> displaySignature();

// The current pixel width of any display, the virtual one included; nothing when it is offline.
std::optional<uint32_t> displayPixelWidth(uint32_t displayID);

}  // namespace lumetra
