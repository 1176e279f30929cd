#pragma once
// Captures one display and feeds every new frame to its own VideoEncoder, at the phone's view
// size times a capture scale, never larger than the display's pixels. Keeps the last frame so a
// key frame can be made on demand while the screen is still. A stopped streamer stays stopped;
// its owner makes a new one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/ProtocolValues.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraHost/Capture/VideoEncoder.hpp"
#include "Platform/Capture/CaptureTypes.hpp"
#include "Platform/Capture/DisplayStream.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

struct ScreenStreamerError {
    enum class Code : std::uint8_t {
        noDisplay,  // the display did not appear among the shareable displays in time
        cancelled,  // stop() ran while start() was still looking for the display
        capture,    // the capture itself failed; `capture` says how
    };
    Code code = Code::noDisplay;
    CaptureError capture;

    std::string description() const;
};

class ScreenStreamer : public std::enable_shared_from_this<ScreenStreamer> {
public:
    using DisplayLookup = std::function<Result<std::vector<CaptureDisplay>, CaptureError>()>;
    // What a streamer depends on besides the X server; tests put a manual clock or a fixed
    // display list here, the display list can put its own lookup here.
    struct Environment {
        Clock* clock = &Clock::system();
        DisplayLookup displays;  // empty: the RandR monitors, points and main display as listed
        std::shared_ptr<SharedXDisplay> x;  // the application's X display; null: none, capture fails
    };

    // The owner sets these before start(). onFormat and onFrame run on the encoder's output
    // thread, onDisplayInfo and onError on the capture queue: hop to your own queue.
    std::function<void(VideoCodec codec, std::vector<Bytes> parameterSets)> onFormat;
    std::function<void(bool isKeyframe, std::uint64_t ptsMicros, Bytes data)> onFrame;
    std::function<void(std::uint32_t captureWidth, std::uint32_t captureHeight, float displayWidthPt,
                       float displayHeightPt)>
        onDisplayInfo;
    std::function<void(const ScreenStreamerError& error)> onError;
    // On the capture queue: a captured frame was discarded before it was encoded.
    std::function<void()> onDropped;
    // On the capture queue, before a captured frame is encoded: false skips it (and counts it as
    // dropped), so that a link that cannot take more makes the encoder wait instead of frames
    // being thrown away after it, which would cost a key frame. Unset: every frame is encoded.
    std::function<bool()> mayEncode;

    // `displayID` 0 captures the main display.
    static std::shared_ptr<ScreenStreamer> create(std::uint32_t displayID, bool showsCursor, Viewport viewport,
                                                  double scale, int maxFrameRate, VideoCodec codec, int bitrate);
    static std::shared_ptr<ScreenStreamer> create(std::uint32_t displayID, bool showsCursor, Viewport viewport,
                                                  double scale, int maxFrameRate, VideoCodec codec, int bitrate,
                                                  Environment environment);
    ~ScreenStreamer();

    const std::uint32_t displayID;
    const bool showsCursor;
    const int maxFrameRate;
    // The host session retunes the bit rate here; valid as long as the streamer.
    VideoEncoder& encoder() const { return *encoder_; }
    SerialQueue& captureQueue() const { return *captureQueue_; }

    // A run of view, scale or display changes reconfigures at most once per this interval (the
    // session's resize debounce): the first change at once, then the latest one when the
    // interval is over. Changes in between replace each other and are never applied.
    static constexpr std::chrono::milliseconds reconfigureInterval{500};

    // Finds the display (up to 25 looks 0.2 s apart), starts capture and a first still key
    // frame. `completion` runs once, on the capture queue.
    void start(std::function<void(Status<ScreenStreamerError>)> completion);
    // Ends capture for good; what is still waiting on the capture queue is dropped. These five
    // return at once and may be called from any thread.
    void stop();
    void update(Viewport viewport, bool force);
    void setScale(double scale);
    // Re-applies view and scale, e.g. after the display itself changed size.
    void reconfigure();
    // The next frame is a key frame, and the last frame is encoded again at once.
    void requestKeyframe();
    // The link has room again: when the newest captured frame was skipped, it is encoded now
    // (a still screen sends nothing more that would bring it).
    void encodeSkipped();

    // The capture size for a display of these pixels: the view fitted into the display (never
    // enlarged), times the scale, truncated, made even, at least 320 x 200.
    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool operator==(const Size&) const = default;
    };
    static Size captureSize(std::uint32_t displayWidthPx, std::uint32_t displayHeightPx, const Viewport& viewport,
                            double scale);

private:
    ScreenStreamer(std::uint32_t displayID, bool showsCursor, Viewport viewport, double scale, int maxFrameRate,
                   VideoCodec codec, int bitrate, Environment environment);

    void search(int counter);
    void finishStart(Status<ScreenStreamerError> status);
    std::optional<CaptureDisplay> findDisplay(const std::vector<CaptureDisplay>& displays) const;
    StreamConfiguration makeConfiguration(const Viewport& viewport);
    void post(bool reconfigure, std::optional<Viewport> viewport, bool force, std::optional<double> scale);
    void takeRequests();
    void pumpReconfigure();
    void reconfigureNow();
    void reconfigureDone();
    void didUpdateConfiguration(const StreamConfiguration& configuration, const Status<CaptureError>& status);
    void captureStill(const StreamConfiguration& configuration);
    void encodeStill(const PixelBuffer& buffer);
    void didOutputFrame(const PixelBuffer& buffer, std::int64_t ptsMicros);
    void didStop(const CaptureError& error);
    static std::int64_t hostTimeMicros();

    const std::shared_ptr<SharedXDisplay> x_;
    DisplayLookup lookup_;
    const Logger log_{"capture"};
    std::shared_ptr<SerialQueue> captureQueue_;

    // Changes asked for from any thread, merged until the capture queue takes them: one block
    // waits there however many changes come.
    struct Requests {
        std::optional<Viewport> viewport;
        bool force = false;
        std::optional<double> scale;
        bool reconfigure = false;
        bool posted = false;
    };
    Mutex requestLock_;
    Requests requests_ LUMETRA_GUARDED_BY(requestLock_);
    // Set by stop() at once, so work already queued behind it is skipped.
    std::atomic<bool> stopped_{false};

    // Capture queue only.
    std::unique_ptr<DisplayStream> stream_;
    std::optional<CaptureDisplay> filter_;  // the display found by start(), kept for stills
    Viewport viewport_;
    double scale_;
    PixelBuffer lastPixelBuffer_;
    std::int64_t lastPtsMicros_ = 0;
    bool lastSkipped_ = false;  // the newest captured frame was not encoded
    bool reconfigureWanted_ = false;
    bool reconfigureForced_ = false;  // asked for by force or reconfigure(): runs even if nothing differs
    Viewport appliedViewport_;        // what the last reconfiguration was made for
    double appliedScale_ = 0;
    bool reconfigureInFlight_ = false;  // from the configuration update until its still is encoded
    std::optional<Clock::TimePoint> lastReconfigureAt_;
    TimerHandle reconfigureTimer_;
    bool reconfigureTimerSet_ = false;
    std::function<void(Status<ScreenStreamerError>)> pendingStart_;
    TimerHandle searchTimer_;

    // Last: destroyed first, which joins its output thread before the closures above go.
    std::unique_ptr<VideoEncoder> encoder_;
};

}  // namespace lumetra
