#pragma once
// One phone's connection from the moment the server hands it over until it closes: hello,
// dispatch of every phone message, video with back-pressure, timers, paste and pairing.
// All state lives on the session queue ("dev.lumetra.host.session"); the cursor timer runs on
// its own queue and reads only what the cursor lock or the injector's lock guards.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/BitrateController.hpp"
#include "LumetraCore/CaptureScaler.hpp"
#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Net/Connection.hpp"

namespace lumetra {

class HostSession final : public std::enable_shared_from_this<HostSession> {
public:
    enum class EndKind { dropped, userEnded, idle, failed, replaced, endedOnMac, paired };

    // Made by the server on its queue. The bit rate starts (and tops out) at the configured rate.
    static std::shared_ptr<HostSession> create(std::unique_ptr<Connection> connection, std::string peer,
                                               std::string peerAddress, HostConfig config,
                                               std::optional<std::string> fixedPath,
                                               std::shared_ptr<SessionEnvironment> environment);
    ~HostSession();

    // Callbacks, set by the server before start(); called on the session queue.
    std::function<void(HostSession&, const std::optional<std::string>& reason)> onClose;
    std::function<void(const std::string& line)> onStats;
    std::function<void(HostSession&)> onHello;
    std::function<void(HostSession&)> onOptionsChanged;

    void start();
    // Another session became active: tell the phone and close without waiting for the send.
    void replace();
    // The user ended the session on this computer; completion runs on the session queue.
    void endFromMac(std::function<void()> completion);
    // The paired phones changed: a session whose handshake proved a device that is no longer
    // among `pairedIDs` is told it is unauthorized and closed. Any thread; returns at once.
    void endUnlessPaired(std::vector<std::string> pairedIDs);
    // Closes a connection that has not said hello yet (and has not asked to pair). Any thread.
    void dropBeforeHello(std::string reason);

    const std::string& peer() const { return peer_; }
    const std::string& peerAddress() const { return peerAddress_; }
    // Safe from any queue; final once onClose has run.
    EndKind endKind() const { return endKind_.load(); }
    SessionOptions options() const { return SessionOptions(options_.load()); }
    bool saidHello() const { return saidHello_.load(); }
    bool tlsFailed() const { return tlsFailed_.load(); }
    SerialQueue& queue() const { return *queue_; }

    static constexpr double heartbeatTimeout = 5.0;
    static constexpr double helloTimeout = 10.0;
    static constexpr double resizeDebounce = 0.5;
    static constexpr int maxPendingVideoSends = 2;
    // Video bytes queued on the connection may reach two key frames' worth (at least this);
    // a queue that stays full this long means the phone stopped reading.
    static constexpr std::int64_t minVideoQueueBytes = 1 << 20;
    static constexpr double videoQueueFullTimeout = 5.0;
    // Messages handled in one turn of the session queue before others get their turn.
    static constexpr std::size_t messagesPerTurn = 256;
    // While input holds the inbox, reading goes on (to answer pings) up to this much.
    static constexpr std::size_t heldReadLimit = 1 << 20;

private:
    HostSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress, HostConfig config,
                std::optional<std::string> fixedPath, std::shared_ptr<SessionEnvironment> environment);

    // Connection, receive, dispatch, send, close (HostSession.cpp).
    void connectionStateChanged(Connection::State state, const std::optional<Connection::Error>& error);
    void receiveNext();
    void didReceive(Bytes data, bool isComplete, const std::optional<Connection::Error>& error);
    void handleInbox();
    void handle(Message message);
    void handleHello(const msg::Hello& hello);
    void finishHello(const msg::Hello& hello, msg::LiveActivityInfo info);
    void send(const Message& message, Connection::SendCompletion completion = nullptr);
    void sendFramed(Bytes frame, Connection::SendCompletion completion);
    void close(const std::optional<std::string>& reason, bool releaseDisplayNow = false);
    void fail(ErrorCode code, const std::string& message, EndKind endKind);

    // Video (HostSessionVideo.cpp).
    void startVideo();
    void beginStream(int generation, std::uint32_t display, std::string label, bool isVirtual);
    void stopStreamer();
    void sendVideoFormat(VideoCodec codec, std::vector<Bytes> parameterSets);
    void sendVideoFrame(bool isKeyframe, std::uint64_t ptsMicros, Bytes data);
    void sendDisplayInfo(std::uint32_t widthPx, std::uint32_t heightPx, double widthPt, double heightPt);
    void captureStopped(const std::string& error);
    void captureFailed(const SessionVideo::StartError& error, const std::string& prefix);
    void mirrorOntoVirtualDisplay(int generation);
    void displayChanged(const DisplaySettings& old);
    void scheduleResize();
    void applyViewportResize();
    void clientReport(const msg::ClientReport& report);

    // Timers, reports, paste and pairing (HostSessionTimers.cpp).
    void startStatsTimer();
    void statsTick();
    void startCursorTimer();
    void cursorTick();
    void sendCursorImage();
    void startPathReporting();
    void pathTick();
    void startDisplayWatch();
    void displayWatchTick();
    void startClipboardBridge();
    void stopClipboardBridge();
    void pasteFromPhone(const std::string& text, bool pressCommandV);
    void readWhileHeld();
    void pairRequest(const msg::PairRequest& request);

    template <class F>
    std::function<void()> weakly(F f) {
        return [weak = weak_from_this(), f = std::move(f)]() mutable {
            if (auto self = weak.lock()) f(*self);
        };
    }
    // A reply for the session queue: hops there and runs `f` unless the session closed or a newer
    // stream start superseded `generation` meanwhile. Callable from any thread.
    template <class F>
    auto whileCurrent(int generation, F f) {
        return [weak = weak_from_this(), generation, f = std::move(f)](auto&&... args) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, generation, f, args...]() mutable {
                auto s = weak.lock();
                if (!s || s->closed_ || s->streamGeneration_ != generation) return;
                f(*s, std::move(args)...);
            });
        };
    }
    double secondsSince(Clock::TimePoint t) const;

    const std::string peer_;
    const std::string peerAddress_;
    const std::optional<std::string> fixedPath_;
    const HostConfig config_;
    const std::shared_ptr<SessionEnvironment> env_;
    Clock& clock_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<SerialQueue> cursorQueue_;
    Logger log_{"session"};
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<SessionInput> injector_;
    FrameDecoder decoder_;
    std::deque<Message> inbox_;  // decoded, not yet handled
    bool inboxComplete_ = false;
    std::optional<Connection::Error> inboxError_;
    bool viewportChanged_ = false;
    bool inputHeld_ = false;     // the inbox waits for the input to catch up
    bool receiving_ = false;     // a receive is outstanding
    std::size_t heldBytes_ = 0;  // read since the inbox was last empty

    std::atomic<EndKind> endKind_{EndKind::dropped};
    std::atomic<std::uint32_t> options_{0};
    std::atomic<bool> saidHello_{false};
    std::atomic<bool> tlsFailed_{false};
    bool closed_ = false;
    // What the handshake proved about the peer, read when the connection is ready.
    struct Admission {
        // The pre-shared-key identity (none on plain TCP and QUIC).
        std::optional<std::string> pskIdentity;
        // The peer proved only the pending pairing key: it may pair and nothing else.
        bool pairingOnly = false;
    };
    bool pairingRequested_ = false;
    // A hello is being answered (its Live Activity info is on its way); the inbox waits for it.
    bool answeringHello_ = false;
    TimerHandle helloDeadline_;
    Admission admission_;

    // Video.
    std::shared_ptr<SessionVideo> streamer_;
    int streamGeneration_ = 0;
    bool videoWanted_ = false;  // since the hello; the streamer itself may still be starting
    int streamRestarts_ = 0;
    Viewport viewport_;
    DisplaySettings displaySettings_;
    std::string displayLabel_;
    std::atomic<std::uint32_t> capabilities_{0};
    BitrateController bitrateController_;
    CaptureScaler captureScaler_;
    std::int64_t fullCapturePixels_ = 0;
    int dropsSinceReport_ = 0;
    const std::string displayOwner_;
    TimerHandle pendingResize_;
    int pendingVideoSends_ = 0;
    std::int64_t queuedVideoBytes_ = 0;
    std::int64_t largestKeyframeBytes_ = 0;
    bool keyframeAfterDrain_ = false;
    std::optional<Clock::TimePoint> videoQueueFullSince_;
    std::int64_t videoQueueBound() const;
    bool awaitingKeyframe_ = false;

    // Statistics and liveness.
    std::shared_ptr<void> displayAwake_;
    std::unique_ptr<RepeatingTimer> statsTimer_;
    std::unique_ptr<RepeatingTimer> cursorTimer_;
    std::unique_ptr<RepeatingTimer> pathTimer_;
    std::unique_ptr<RepeatingTimer> displayWatchTimer_;
    std::optional<std::string> lastPath_;
    Clock::TimePoint lastStatsTick_;
    Clock::TimePoint lastHeardFrom_;
    Clock::TimePoint lastInputAt_;
    int framesSent_ = 0;
    int framesDropped_ = 0;
    std::int64_t bytesSent_ = 0;

    // Cursor (cursor queue; the display under cursorLock_).
    Mutex cursorLock_;
    std::optional<std::uint32_t> cursorDisplayStorage_ LUMETRA_GUARDED_BY(cursorLock_);
    struct LastCursor {
        float x, y;
        std::uint32_t appliedMoves;
    };
    std::optional<LastCursor> lastCursor_;
    int cursorTick_ = 0;
    std::optional<std::uint64_t> lastCursorFingerprint_;
    std::uint32_t cursorImageID_ = 0;
    bool cursorImageAsked_ = false;  // a cursor image is being read on the main queue

    // The path lookup and the display watch each run on their own queue, never the session's.
    std::shared_ptr<SerialQueue> displayWatchQueue_;
    std::shared_ptr<SerialQueue> pathQueue_;
    bool pathAsked_ = false;  // path queue: a status run is under way
    std::vector<std::uint64_t> lastDisplaySignature_;

    // Main queue only.
    std::unique_ptr<SessionClipboard> clipboard_;
};

}  // namespace lumetra
