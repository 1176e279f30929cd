#pragma once
// The things a session makes and drives: a capture feeding its encoder, the phone's input, the
// clipboard watch, and the values they hand over (cursor images, display bounds, paired devices).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Message.hpp"

namespace lumetra {

// A running capture of one display feeding its encoder. Callbacks may come from any thread.
class SessionVideo {
public:
    struct Callbacks {
        std::function<void(VideoCodec, std::vector<Bytes>)> onFormat;
        std::function<void(bool isKeyframe, std::uint64_t ptsMicros, Bytes data)> onFrame;
        std::function<void(std::uint32_t widthPx, std::uint32_t heightPx, double widthPt, double heightPt)>
            onDisplayInfo;
        // The capture stopped on its own (the display went away, the server reset).
        std::function<void(const std::string& error)> onError;
        // A captured frame was discarded before it was encoded.
        std::function<void()> onDropped;
        // Asked on the capture thread before a frame is encoded; false skips the frame.
        std::function<bool()> mayEncode;
    };
    struct StartError {
        std::string text;
        bool approvalMissing = false;  // capture is not permitted at all
    };
    virtual ~SessionVideo() = default;
    // Starts capture off the caller's queue; `done` gets nothing on success.
    virtual void start(std::function<void(std::optional<StartError>)> done) = 0;
    virtual void stop() = 0;
    virtual void update(const Viewport& viewport, bool force) = 0;
    virtual void setScale(double scale) = 0;
    virtual void reconfigure() = 0;
    virtual void requestKeyframe() = 0;
    // Room again after frames were skipped: the newest one is encoded now.
    virtual void encodeSkipped() = 0;
    virtual void setBitrate(std::int64_t bitsPerSecond) = 0;
};

struct SessionVideoParameters {
    std::uint32_t displayID = 0;
    bool showsCursor = true;
    Viewport viewport;
    double scale = 1.0;
    int maxFrameRate = 60;
    VideoCodec codec = VideoCodec::h264;
    std::int64_t bitrate = 0;
};

// The phone's input as system input events. Called on the session queue; setConfinedDisplay()
// and pointerState() may be called from any thread (the cursor queue reads the pointer), the
// implementation locks inside.
class SessionInput {
public:
    virtual ~SessionInput() = default;
    virtual void moveBy(double dx, double dy) = 0;
    struct MoveDelta {
        double dx = 0, dy = 0;
    };
    // Moves that came together: each counts and leads on from where the one before ended.
    virtual void moveAlong(const std::vector<MoveDelta>& moves) {
        for (auto& m : moves) moveBy(m.dx, m.dy);
    }
    virtual void button(MouseButton button, bool isDown, std::uint8_t clickCount) = 0;
    virtual void scroll(double dx, double dy, ScrollPhase phase, MomentumPhase momentum) = 0;
    virtual void key(std::uint16_t keyCode, bool isDown, KeyModifiers modifiers) = 0;
    // How far type() got. Without `retryAt` the text is done. With it, a character had to wait
    // for a key to come free: typing stopped before it, after `units` UTF-16 units of the text,
    // and the rest may go at `retryAt`.
    struct Typed {
        std::size_t units = 0;
        std::optional<std::chrono::steady_clock::time_point> retryAt;
    };
    virtual Typed type(std::string text) = 0;
    virtual void releaseAll() = 0;
    // Drops input that waits to be applied (the session has ended); nothing of it is applied
    // after this returns.
    virtual void discardPending() {}
    // What the calls before it posted takes effect (the session calls it once a turn, after the
    // input it handled); until then input may wait in a buffer, in order.
    virtual void flush() {}
    // True when more input waits to be applied than it may: `resume` is then kept and runs (on
    // any thread) once the input has caught up, and the session reads nothing more until then.
    virtual bool backlogged(const std::function<void()>& resume) {
        (void)resume;
        return false;
    }
    virtual void setConfinedDisplay(std::uint32_t displayID) = 0;
    struct Pointer {
        double x = 0, y = 0;
        std::uint32_t appliedMoves = 0;
    };
    virtual Pointer pointerState() = 0;
};

// The clipboard watch of one session; made, used and stopped on the main queue.
class SessionClipboard {
public:
    virtual ~SessionClipboard() = default;
    virtual void start(std::function<void(const std::string& text)> onChange) = 0;
    virtual void write(const std::string& text) = 0;
    virtual void stop() = 0;
};

struct SessionCursorImage {
    std::uint64_t fingerprint = 0;
    double hotX = 0, hotY = 0, widthPt = 0, heightPt = 0;
    std::function<std::optional<Bytes>()> png;  // made only when the image is sent
};

struct DisplayBounds {
    double x = 0, y = 0, width = 0, height = 0;
};

struct PairedDevice {
    std::string id;
    Bytes key;
};

// A pairing not made: `notSaved` is why the computer could not write one it accepted; none for
// an identity that is expired, used or unknown.
struct PairingNotMade {
    std::optional<std::error_code> notSaved;
};

}  // namespace lumetra
