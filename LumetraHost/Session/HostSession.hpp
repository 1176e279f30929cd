#pragma once
// One phone's connection from the moment the server hands it over until it closes: hello,
// dispatch of every phone message, liveness and statistics, paste and pairing. Its parts with
// queues of their own (the video pipeline, the cursor, path and display-list reporters) talk back
// through the session's link. All state here lives on the session queue
// ("dev.lumetra.host.session").
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "LumetraHost/Session/SessionLink.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Net/Connection.hpp"

namespace lumetra {

class CursorReporter;
class DisplayListWatcher;
class PathReporter;
class VideoPipeline;

class HostSession final : public std::enable_shared_from_this<HostSession>, private SessionLink {
public:
    // `unpaired`: the phone's pairing was removed on this computer while the session ran.
    enum class EndKind { dropped, userEnded, idle, failed, replaced, endedOnMac, paired, unpaired };

    // Made by the server on its queue. The bit rate starts (and tops out) at the configured rate.
    // `device`: the paired phone a rendezvous stream came from; a TLS session learns its own from
    // the handshake.
    static std::shared_ptr<HostSession> create(std::unique_ptr<Connection> connection, std::string peer,
                                               std::string peerAddress, HostConfig config,
                                               std::optional<std::string> fixedPath,
                                               SessionEnvironment environment,
                                               std::optional<std::string> device = std::nullopt);
    ~HostSession() override;

    // Callbacks, set by the server before start(); called on the session queue.
    std::function<void(HostSession&, const std::optional<std::string>& reason)> onClose;
    std::function<void(const std::string& line)> onStats;
    std::function<void(HostSession&)> onHello;
    std::function<void(HostSession&)> onOptionsChanged;
    // Gives an accepted hello its place among the server's hellos, before helloAck goes out.
    std::function<std::uint64_t()> numberHello;
    // What a phone whose device is no longer paired is told at hello, none while it is paired.
    // Asked before anything of the hello is answered or started.
    std::function<std::optional<std::string>(const std::string& device)> unpairedRefusal;

    void start();
    // Another session became active: tell the phone and close without waiting for the send.
    void replace();
    // The user ended the session on this computer; completion runs on the session queue.
    void endFromMac(std::function<void()> completion);
    // The paired phones changed: a session of a device that is no longer among `pairedIDs` is
    // told `refusal` as unauthorized, with no video after it, and closes at once as `unpaired`.
    // Sessions of no device (no pairing asked, the loopback test mode, the pending pairing key)
    // are left alone. Any thread; returns at once.
    void endUnlessPaired(std::vector<std::string> pairedIDs, std::string refusal);
    // The same end, whatever the paired phones are now. Any thread; returns at once.
    void endUnpaired(std::string refusal);
    // After the close: gives the virtual display back now instead of at the end of its 20 s.
    // Any thread; returns at once.
    void releaseDisplayNow();
    // Closes a connection that has not said hello yet (and has not asked to pair). Any thread.
    void dropBeforeHello(std::string reason);

    const std::string& peer() const { return peer_; }
    const std::string& peerAddress() const { return peerAddress_; }
    // Safe from any queue; final once onClose has run.
    EndKind endKind() const { return endKind_.load(); }
    SessionOptions options() const { return SessionOptions(options_.load()); }
    bool saidHello() const { return saidHello_.load(); }
    // Where the session's latest accepted hello came among its server's hellos (numberHello's
    // answer); 0 before one was accepted or without a server.
    std::uint64_t helloNumber() const { return helloNumber_.load(); }
    bool tlsFailed() const { return tlsFailed_.load(); }
    // The paired phone the session belongs to: the rendezvous phone, or the PSK identity of a
    // phone paired over Tailscale once the handshake is done; none for no device. Any thread.
    std::optional<std::string> device() const {
        LockGuard guard(deviceLock_);
        return device_;
    }
    SerialQueue& queue() const { return *queue_; }

    static constexpr double heartbeatTimeout = 5.0;
    static constexpr double helloTimeout = 10.0;
    // Messages handled in one turn of the session queue before others get their turn.
    static constexpr std::size_t messagesPerTurn = 256;
    // While input holds the inbox, reading goes on (pings are answered, the end is noticed); a
    // phone whose messages waiting then pass this many bytes (one of the largest texts and half
    // another) is ended.
    static constexpr std::size_t heldInputLimit = std::size_t(24) << 20;

private:
    HostSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress, HostConfig config,
                std::optional<std::string> fixedPath, SessionEnvironment environment, std::optional<std::string> device);

    // Connection, receive, dispatch, send, close (HostSession.cpp).
    void connectionStateChanged(Connection::State state, const std::optional<Connection::Error>& error);
    void receiveNext();
    void didReceive(Bytes data, bool isComplete, const std::optional<Connection::Error>& error);
    void handleInbox();
    bool answerWhileHeld(const Message& message);
    void readOnWhileHeld();
    void handle(Message message);
    void handleHello(const msg::Hello& hello);
    void finishHello(const msg::Hello& hello, msg::LiveActivityInfo info);
    // The link the session's parts talk back through.
    void send(const Message& message, Connection::SendCompletion completion = nullptr) override;
    void sendFramed(Bytes frame, Connection::SendCompletion completion) override;
    void fail(ErrorCode code, const std::string& message) override { fail(code, message, EndKind::failed); }
    void close(const std::string& reason) override { close(reason, false); }
    std::weak_ptr<SessionLink> link() {
        return std::shared_ptr<SessionLink>(shared_from_this(), static_cast<SessionLink*>(this));
    }

    void close(const std::optional<std::string>& reason, bool releaseDisplayNow);
    // The phone is told `refusal`, with no video after it, and the session closes as `unpaired`.
    void endAsUnpaired(const std::string& refusal);
    // `cause`, when given, is added to the log and the close reason only; the phone gets `message`.
    void fail(ErrorCode code, const std::string& message, EndKind endKind, const std::string& cause = {});

    // Timers, paste and pairing (HostSessionTimers.cpp).
    void startStatsTimer();
    void statsTick();
    void startClipboardBridge();
    void stopClipboardBridge();
    void pasteFromPhone(const std::string& text, bool pressCommandV);
    void takePendingPaste();
    void readWhileHeld();
    // The video queue stayed full and the phone took nothing for as long (where the connection
    // tells what it took; else the full queue alone decides).
    bool phoneStoppedReading(Clock::TimePoint now);
    void pairRequest(const msg::PairRequest& request);

    template <class F>
    std::function<void()> weakly(F f) {
        return [weak = weak_from_this(), f = std::move(f)]() mutable {
            if (auto self = weak.lock()) f(*self);
        };
    }
    double secondsSince(Clock::TimePoint t) const;

    const std::string peer_;
    const std::string peerAddress_;
    const std::optional<std::string> fixedPath_;
    const HostConfig config_;
    const SessionEnvironment env_;
    Clock& clock_;
    std::shared_ptr<SerialQueue> queue_;
    Logger log_{"session"};
    std::unique_ptr<Connection> connection_;
    std::shared_ptr<SessionInput> injector_;  // the cursor reporter reads the pointer
    FrameDecoder decoder_;
    std::deque<Message> inbox_;  // decoded, not yet handled
    bool inboxComplete_ = false;
    std::optional<Connection::Error> inboxError_;
    bool inputHeld_ = false;     // the inbox waits for the input to catch up
    bool receiving_ = false;     // a receive is outstanding
    std::size_t heldBytes_ = 0;  // read (and held as messages) since the inbox was last empty

    std::atomic<EndKind> endKind_{EndKind::dropped};
    std::atomic<std::uint32_t> options_{0};
    std::atomic<bool> saidHello_{false};
    std::atomic<std::uint64_t> helloNumber_{0};
    std::atomic<bool> tlsFailed_{false};
    bool closed_ = false;
    // What the handshake proved about the peer, read when the connection is ready.
    struct Admission {
        // The pre-shared-key identity (none on plain TCP and QUIC).
        std::optional<std::string> pskIdentity;
        // The peer proved only the pending pairing key: it may pair and nothing else.
        bool pairingOnly = false;
    };
    mutable Mutex deviceLock_;
    std::optional<std::string> device_ LUMETRA_GUARDED_BY(deviceLock_);
    bool pairingRequested_ = false;
    // A hello is being answered (its Live Activity info is on its way); the inbox waits for it.
    bool answeringHello_ = false;
    TimerHandle helloDeadline_;
    Admission admission_;

    // The parts with queues of their own, made at hello.
    const std::string displayOwner_;  // the session's token for the virtual display
    std::shared_ptr<VideoPipeline> video_;
    std::shared_ptr<CursorReporter> cursor_;
    std::shared_ptr<PathReporter> path_;
    std::shared_ptr<DisplayListWatcher> displayWatch_;

    // Statistics and liveness.
    std::shared_ptr<void> displayAwake_;
    std::unique_ptr<RepeatingTimer> statsTimer_;
    Clock::TimePoint lastStatsTick_;
    Clock::TimePoint lastHeardFrom_;
    Clock::TimePoint lastInputAt_;
    // The connection's acknowledged bytes at the last tick and when they last rose.
    std::optional<std::uint64_t> lastAcknowledged_;
    Clock::TimePoint acknowledgedRoseAt_;
    std::atomic<std::uint32_t> capabilities_{0};

    // Main queue only.
    std::unique_ptr<SessionClipboard> clipboard_;

    // The paste on its way to the main queue. Pastes that come faster than the main queue takes
    // them replace the one waiting (it would have been overwritten on the clipboard at once), so
    // a run of long pastes holds one text, not all of them.
    struct PendingPaste {
        std::string text;
        bool pressCommandV;
    };
    Mutex pasteLock_;
    std::optional<PendingPaste> pendingPaste_ LUMETRA_GUARDED_BY(pasteLock_);
};

}  // namespace lumetra
