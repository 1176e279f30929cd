#pragma once
// One session's video: which display to capture (a virtual one sized for the phone, the main
// display or a chosen one), the streamer and its restarts, back-pressure on the connection, key
// frames, resizes, bit rate and scale. Runs on the session queue; the display services and the
// streamer answer from their own threads and every answer hops back, dropped once a newer start
// (or stop()) superseded the one it belongs to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LumetraCore/BitrateController.hpp"
#include "LumetraCore/CaptureScaler.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "LumetraHost/Session/SessionLink.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

class VideoPipeline final : public std::enable_shared_from_this<VideoPipeline> {
public:
    static constexpr double resizeDebounce = 0.5;
    // While this many video sends are in flight, captured frames are not encoded: the encoder
    // waits for the link, so no frame it made has to be dropped (and cost a key frame).
    static constexpr int maxPendingVideoSends = 2;
    // Frames the encoder already had in hand when the link filled are still sent, up to this
    // many sends in flight; past it a frame is dropped and a key frame asked for.
    static constexpr int maxQueuedVideoSends = maxPendingVideoSends + 2;
    // After a drop one key frame is asked for, the next one no sooner than this later.
    static constexpr std::chrono::seconds keyframeRetry{1};
    // A report's round trip may have waited behind the key frames sent this long before it.
    static constexpr std::chrono::seconds keyframeQueueingWindow{2};
    // Video bytes queued on the connection may reach two key frames' worth (at least this);
    // a queue that stays full this long means the phone stopped reading.
    static constexpr std::int64_t minVideoQueueBytes = 1 << 20;
    static constexpr double videoQueueFullTimeout = 5.0;

    // `displayOwner` is the session's token for the virtual display. The bit rate starts (and
    // tops out) at the configured rate.
    static std::shared_ptr<VideoPipeline> create(std::shared_ptr<SerialQueue> queue, std::weak_ptr<SessionLink> link,
                                                 SessionEnvironment environment, HostConfig config,
                                                 std::string displayOwner);

    // The display being captured, once known (to confine the pointer and report the cursor).
    std::function<void(std::uint32_t displayID)> onCaptureDisplay;

    // All on the session queue.
    void start(const Viewport& viewport, const DisplaySettings& display, ClientCapabilities capabilities);
    // Follows the phone's view: a new virtual display size after the debounce, else a pending
    // update that applyViewport() makes (only the latest of a read matters).
    void setViewport(const Viewport& viewport);
    void applyViewport();
    void setDisplay(const DisplaySettings& display);
    void clientReport(const msg::ClientReport& report);
    void requestKeyframe();
    // The session closed: the streamer stops and every answer still on its way is dropped.
    void stop();

    struct Counts {
        int framesSent = 0;
        int framesDropped = 0;
        std::int64_t bytesSent = 0;
    };
    // What was counted since the last call.
    Counts takeCounts();
    const std::string& label() const { return label_; }
    std::int64_t bitrate() const { return bitrateController_.bitrate(); }
    // Since when the connection's video queue has been too full to take a frame: past its byte
    // bound, or with both sends in flight and none completing since.
    std::optional<Clock::TimePoint> queueFullSince() const { return queueFullSince_; }

    // The streamer's callbacks, on the session queue (public for tests that play the streamer).
    void sendFrame(bool isKeyframe, std::uint64_t ptsMicros, Bytes data);

private:
    VideoPipeline(std::shared_ptr<SerialQueue> queue, std::weak_ptr<SessionLink> link, SessionEnvironment environment,
                  HostConfig config, std::string displayOwner);

    void startStream();
    void beginStream(int generation, std::uint32_t display, std::string label, bool isVirtual);
    void stopStreamer();
    void restart();
    void mirrorOntoVirtualDisplay(int generation);
    void displayInfo(std::uint32_t widthPx, std::uint32_t heightPx, double widthPt, double heightPt);
    void captureStopped(const std::string& error);
    void captureFailed(const SessionVideo::StartError& error, const std::string& prefix);
    void scheduleResize();
    void applyResize();
    std::int64_t queueBound() const;
    bool fitsQueue(std::int64_t bytes) const;
    void dropped();
    void skipped();
    void askForKeyframe();
    void transmit(SessionLink& link, bool isKeyframe, std::uint64_t ptsMicros, Bytes data);
    void sendCompleted(std::int64_t size);
    double keyframeQueueingMs();
    void forgetOldKeyframes();

    // An answer for the session queue: hops there and runs `f` unless the pipeline stopped or a
    // newer start superseded `generation` meanwhile. Callable from any thread. The caller's thread
    // never holds the pipeline: were its hold the last, the pipeline would end there (on the
    // encoder's thread, say, which a stopping streamer waits for).
    template <class F>
    auto whileCurrent(int generation, F f) {
        return [weak = weak_from_this(), queue = queue_, generation, f = std::move(f)](auto&&... args) {
            if (weak.expired()) return;
            queue->async([weak, generation, f, args...]() mutable {
                auto s = weak.lock();
                if (!s || s->stopped_ || s->generation_ != generation) return;
                f(*s, std::move(args)...);
            });
        };
    }

    const std::shared_ptr<SerialQueue> queue_;
    const std::weak_ptr<SessionLink> link_;
    const SessionEnvironment env_;
    const HostConfig config_;
    const std::string displayOwner_;
    Clock& clock_;
    Logger log_{"session"};

    // All on the session queue.
    bool started_ = false;
    bool stopped_ = false;
    std::shared_ptr<SessionVideo> streamer_;
    int generation_ = 0;
    int restarts_ = 0;
    Viewport viewport_;
    bool viewportPending_ = false;
    DisplaySettings display_;
    ClientCapabilities capabilities_;
    std::string label_;
    BitrateController bitrateController_;
    CaptureScaler captureScaler_;
    std::int64_t fullCapturePixels_ = 0;
    int dropsSinceReport_ = 0;
    TimerHandle pendingResize_;
    int pendingSends_ = 0;
    // pendingSends_ for the capture thread's question whether to encode.
    const std::shared_ptr<std::atomic<int>> sendsInFlight_ = std::make_shared<std::atomic<int>>(0);
    std::int64_t queuedBytes_ = 0;
    std::int64_t largestKeyframeBytes_ = 0;
    bool keyframeAfterDrain_ = false;
    bool awaitingKeyframe_ = false;
    std::optional<Clock::TimePoint> keyframeAskedAt_;  // the last time a drop asked for one
    struct HeldKeyframe {
        std::uint64_t ptsMicros;
        Bytes data;
    };
    std::optional<HeldKeyframe> heldKeyframe_;  // waiting for a send to complete
    std::vector<std::pair<Clock::TimePoint, std::int64_t>> recentKeyframes_;  // when sent, bytes
    std::optional<Clock::TimePoint> queueFullSince_;
    Counts counts_;
};

}  // namespace lumetra
