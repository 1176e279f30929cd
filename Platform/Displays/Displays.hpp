#pragma once
// The displays of one X screen, through RandR: which are online with their rectangles and modes,
// their gamma ramps, a virtual display, mirroring, and the user's arrangement that we put back.
//
// Whatever we change here outlives the process (the X server keeps RandR and gamma state), so
// every change is preceded by a snapshot written to $XDG_STATE_HOME/Lumetra; release, SIGTERM,
// SIGINT and the next start after a crash restore it (see DisplayRestore.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Result.hpp"

namespace lumetra {

class SharedXDisplay;

enum class DisplayError : uint8_t {
    cannotOpen,     // no X display, or no RandR 1.5
    requestFailed,  // the server refused a request
    notFound,       // no such display
    noRoom,         // no free output and the screen cannot grow
};
const char* describe(DisplayError error);

// Why a mirroring try failed, by what the caller does next. The value is the code the log shows.
enum class MirrorError : int32_t {
    failed = 1000,          // try again shortly: most often the target is not online yet
    connectionLost = 1001,  // give up: the X connection broke, and it never recovers
};

// One online display. Its id is stable while the X server runs: the RandR output's XID, or for
// an output-less RandR monitor 0x80000000 | the monitor's name atom (XIDs and atoms stay below
// 2^29, so the two never meet).
struct DisplayInfo {
    uint32_t id = 0;
    std::string outputName;   // "DUMMY0", "eDP-1", or the monitor's name
    int32_t x = 0, y = 0;     // in the root window, pixels
    uint32_t widthPx = 0, heightPx = 0;  // the current mode; 0 x 0 without one
    uint32_t scale = 1;       // pixels per point: 2 for our virtual display, else 1
    uint16_t vendor = 0;      // EDID manufacturer id as the 16-bit big-endian field
    uint16_t product = 0;
    std::string edidName;     // the EDID monitor name descriptor, or ""
    bool builtin = false;     // a laptop panel (eDP, LVDS, DSI)
    bool primary = false;
    bool active = true;       // has a mode
    // Powered down. X keeps one DPMS level for the whole screen, so every display of the screen
    // shares it; a server without DPMS reports every display awake.
    bool asleep = false;

    uint32_t widthPt() const { return widthPx / (scale ? scale : 1); }
    uint32_t heightPt() const { return heightPx / (scale ? scale : 1); }
};

class Displays {
public:
    // What a virtual display looks like to other software (written into its EDID).
    struct VirtualDisplayDescriptor {
        std::string name;
        uint32_t maxPixelsWide = 8192;
        uint32_t maxPixelsHigh = 8192;
        uint32_t widthMillimeters = 0, heightMillimeters = 0;
        uint16_t vendorID = 0;
        uint16_t productID = 0;
        uint32_t serialNum = 0;
    };
    struct VirtualDisplayMode {
        uint32_t width = 0, height = 0;  // points
        double refreshRate = 60.0;
    };
    struct VirtualDisplaySettings {
        bool hiDPI = true;  // pixels = 2 x points
        std::vector<VirtualDisplayMode> modes;  // the first one is applied
    };

    // An extra display: a free RandR output of the dummy (or VIRTUAL) driver when there is one,
    // else a RandR monitor on a grown screen. It has no area until applySettings succeeds;
    // destroying the object removes it and shrinks the screen back. Not thread-safe by itself:
    // use it on its owner's queue.
    class VirtualDisplay {
    public:
        virtual ~VirtualDisplay() = default;
        virtual uint32_t displayID() const = 0;
        // Sets the one mode (a refusal leaves the old mode); false when the server refused.
        virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
    };

    // Works over `display`, which the object keeps open; `cannotOpen` without RandR 1.5. Its
    // methods are thread-safe (one lock).
    static Result<std::unique_ptr<Displays>, DisplayError> open(SharedXDisplay& display);
    virtual ~Displays() = default;

    // The X display string as opened (names the snapshot files).
    virtual const std::string& displayName() const = 0;

    // Online displays in the server's output order; our output-less monitors come last.
    virtual std::vector<DisplayInfo> online() = 0;
    std::optional<DisplayInfo> find(uint32_t id);
    // The primary output, else the first online display, else 0.
    virtual uint32_t mainDisplayID() = 0;

    // Loads an all-zero ramp of the CRTC's gamma size into the display's CRTC, saving the
    // CRTC's ramps first (once, until restoreGamma).
    virtual Status<DisplayError> blackOut(uint32_t id) = 0;
    // Puts back every saved ramp and forgets the gamma snapshot.
    virtual void restoreGamma() = 0;

    // nullptr when no virtual display can be made now.
    virtual std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;
    // Moves every other online display (at most `maxDisplays` considered) onto display `onto`,
    // as a mirror. `failed` when `onto` is not online.
    virtual Status<MirrorError> mirrorOnlineDisplays(uint32_t onto, size_t maxDisplays = 16) = 0;
    // Puts back the arrangement saved before our first change (screen size, every CRTC, the
    // primary output) and removes our modes, monitors and EDIDs. Nothing saved: nothing to do.
    virtual void restoreArrangement() = 0;
};

}  // namespace lumetra
