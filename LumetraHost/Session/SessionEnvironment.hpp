#pragma once
// Everything a HostSession reaches outside itself, behind one narrow interface: capture, input,
// displays, cursor, clipboard, power, pairing, the connection log, the Live Activity service and
// the Tailscale tool. The application (HostApp) makes the real one; tests substitute their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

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
    virtual void type(const std::string& text) = 0;
    virtual void releaseAll() = 0;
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

class SessionEnvironment {
public:
    virtual ~SessionEnvironment() = default;

    virtual Clock& clock() { return Clock::system(); }
    virtual bool screenCaptureAllowed() = 0;
    virtual bool inputInjectionAllowed() = 0;
    // The host name (gethostname), for helloAck.
    virtual std::string hostName() = 0;
    // The computer's name as the user knows it, for pairResult; empty when there is none.
    virtual std::string computerName() = 0;

    // Asynchronous requests answer through `done`, from any thread; the caller hops back.
    virtual void liveActivityInfo(LiveActivityService::PushEnvironment environment,
                                  std::function<void(msg::LiveActivityInfo)> done) = 0;
    virtual void liveActivityRegister(const std::string& phoneID, LiveActivityService::PushEnvironment environment,
                                      const msg::LiveActivityRegister& message) = 0;

    // Power: the returned object keeps the display awake until destroyed; none when refused.
    virtual std::shared_ptr<void> keepDisplayAwake(const std::string& name) = 0;
    virtual void declareUserActivity(const std::string& name) = 0;

    // Displays.
    // The virtual display sized to widthPt x heightPt for `owner`; none when it cannot be made.
    virtual void acquireVirtualDisplay(const std::string& owner, std::int64_t widthPt, std::int64_t heightPt,
                                       std::function<void(std::optional<std::uint32_t>)> done) = 0;
    // `done` once the display has that pixel width, or when `timeoutSeconds` passed.
    virtual void waitForPixelWidth(std::uint32_t displayID, std::int64_t widthPx, double timeoutSeconds,
                                   std::function<void()> done) = 0;
    virtual void mirrorPhysicalDisplays(const std::string& owner, int attempts, std::function<void(bool)> done) = 0;
    virtual void releaseCurrentVirtualDisplay(std::function<void()> done) = 0;
    virtual void releaseVirtualDisplay(const std::string& owner, double afterSeconds) = 0;
    virtual std::uint32_t captureDisplayID() = 0;
    virtual std::uint32_t mainDisplayID() = 0;
    virtual std::vector<std::uint32_t> onlineDisplays() = 0;
    virtual std::optional<DisplayBounds> displayBounds(std::uint32_t displayID) = 0;
    virtual std::vector<std::uint64_t> displaySignature() = 0;
    virtual std::vector<DisplayDescriptor> displayDescriptors() = 0;

    virtual std::unique_ptr<SessionVideo> makeVideo(const SessionVideoParameters& parameters,
                                                    SessionVideo::Callbacks callbacks) = 0;
    virtual std::unique_ptr<SessionInput> makeInput() = 0;
    virtual std::unique_ptr<SessionClipboard> makeClipboard() = 0;
    // The system cursor in the points of `displayID` (the captured display; 1 pixel per point
    // when none or unknown).
    virtual std::optional<SessionCursorImage> currentCursor(std::optional<std::uint32_t> displayID) = 0;

    // Runs `work` on the main queue (clipboard, cursor image, display descriptors).
    virtual void onMainQueue(std::function<void()> work) = 0;

    // Pairing: the device the pending pairing became, or none (expired, used, unknown).
    virtual std::optional<PairedDevice> confirmPairing(const std::string& identity, const std::string& name) = 0;
    virtual void connectionLog(const std::string& line) = 0;

    // `tailscale status --json` with a deadline; none on failure.
    virtual void tailscaleStatus(double timeoutSeconds, std::function<void(std::optional<std::string>)> done) = 0;
    virtual bool isTailscaleIPv4(const std::string& address) = 0;
    virtual std::optional<std::string> describePath(const std::string& statusJSON, const std::string& peerAddress) = 0;
};

}  // namespace lumetra
