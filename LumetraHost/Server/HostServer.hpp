#pragma once
// The one object through which phones reach this computer: the TCP listener on its Tailscale
// address (rebuilt when the address or the pairing keys change), and the admission of every
// connection (address test, Tailscale whois, access policy, refusal with an error message, or a
// new session). All state lives on its queue, "dev.lumetra.host.server".
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LumetraCore/AccessPolicy.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraCore/StateLine.hpp"
#include "LumetraCore/TailscaleWhois.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/Server/ServerEvent.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Net/Listener.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"

namespace lumetra {

class ConnectionLog;
class HostAgent;
class HostSession;
struct RemoteHost;
class SoftwareIdentity;
struct NetError;
class PairingStore;

class HostServer final : public std::enable_shared_from_this<HostServer> {
public:
    // What the server works with, wired by the application (HostApp) or a test. Everything
    // named here outlives the server.
    struct Environment {
        Clock* clock = &Clock::system();
        PairingStore* pairingStore = nullptr;         // required
        ConnectionLog* connectionLog = nullptr;       // required
        NotificationCenter* notifications = nullptr;  // where the pairing store posts; none: no refresh on change
        // The host's own Tailscale IPv4 (TailscaleCLI::tailscaleIPv4 when empty).
        std::function<std::optional<std::string>()> ownTailscaleAddress;
        // What sessions reach of the computer; required (the composition root passes the real one).
        SessionEnvironment sessions;
        // The privacy screen and the virtual display release (nothing happens when empty) and
        // the screen lock (logind when empty).
        std::function<void(bool on, std::function<void()> completion)> setPrivacyScreen;
        std::function<void()> releaseVirtualDisplay;
        std::function<Status<std::string>()> lockScreen;
        // The device identity the rendezvous agent signs with (the app passes
        // PushRelay::loadIdentity); without one no agent runs.
        std::function<Result<std::shared_ptr<const SoftwareIdentity>, NetError>()> loadIdentity;
    };

    // Whois runs at a time; connections beyond wait, and beyond maxWaitingWhois are refused.
    static constexpr size_t maxConcurrentWhois = 4;
    static constexpr size_t maxWaitingWhois = 16;
    // Connections that have not said hello yet, from one address and in all; past either cap the
    // oldest of them is closed, so a flood of silent peers cannot keep a phone out.
    static constexpr size_t maxAwaitingHelloPerAddress = 8;
    static constexpr size_t maxAwaitingHello = 32;

    // The pause before a failed listener is retried, after `failures` failures in a row:
    // 0.5 s, doubling up to 30 s.
    static Clock::Duration listenRetryDelay(int failures);

    // Stores the settings and makes the queue; starts nothing.
    static std::shared_ptr<HostServer> create(HostConfig config, Environment environment);
    ~HostServer();

    // Set before start(). Called on the server queue (see ServerEvent).
    std::function<void(const ServerEvent&)> onEvent;

    // Once, after onEvent is set: observes pairing changes and checks the listener now and
    // every 5 seconds.
    void start();
    // The owner's way out, before what the environment names goes: the listener, the checks and
    // the pairing observer stop, and once it returns no work of the server runs on its queue or
    // raises an event, even while a session, a lookup or a timer still holds the server for a
    // moment. Sessions under way are let go with the server. Not on the server queue.
    void stop();

    // On the server queue: make, register, wire and start a session for an admitted connection.
    // `releaseAction` runs on the session's queue when it closes, before the server hears of it.
    // `device`: the paired phone of a rendezvous stream (TLS sessions learn theirs themselves).
    void setUpSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress,
                      std::optional<std::string> fixedPath = std::nullopt, std::function<void()> releaseAction = {},
                      std::optional<std::string> device = std::nullopt);
    // From the menu, any thread: ends the active session from this computer and gives the
    // virtual display back. Returns at once.
    void disconnectAndRestore();
    // At quit, on the server queue: locks when the active session, or a dropped one still in
    // its grace, asked for it.
    void lockIfNeededOnQuit();
    // Locks the screen and writes the outcome to the connection log.
    void lockMac();

    // On the server queue (the app waits on it): the computer as a phone keeps it after pairing
    // through the rendezvous service; none while no agent runs.
    std::optional<RemoteHost> remoteHostForPairing() const;
    // On the server queue: one QUIC stream the agent handed over becomes a session; `release`
    // runs on the session's queue when it closes, before the server processes the close.
    // `deviceID` is the paired phone's, so that its removal ends the session.
    void acceptRendezvousStream(std::unique_ptr<Connection> connection, const std::string& phoneName,
                                const std::string& deviceID, const std::string& path, std::function<void()> release);
    // The agent, once started (tests read its state); never cleared.
    std::shared_ptr<HostAgent> agent() const;

    const HostConfig& config() const { return config_; }
    SerialQueue& queue() const { return *queue_; }

private:
    HostServer(HostConfig config, Environment environment);

    // The server behind `weak` while it runs: none once it is gone or stopped. On the queue.
    static std::shared_ptr<HostServer> running(const std::weak_ptr<HostServer>& weak);
    void startOnQueue();
    void startRendezvous();
    void refreshListener();
    void learnOwnLogin(const std::string& ownAddress);
    void ownLoginLookedUp(const Result<Bytes, TailscaleCLIError>& outcome);
    // Gives the bound listener the current keys; false when no context could be made.
    bool replaceListenerKeys(const std::string& host);
    Status<Connection::Error> makeListener(const std::string& host);
    void tearDownListener();
    void listenerStateChanged(Listener::State state, const std::optional<Connection::Error>& error,
                              const Listener* which, const std::string& host);
    void accept(std::unique_ptr<Connection> connection);
    void checkPeer(std::unique_ptr<Connection> connection, const std::string& address);
    void verifyPeer(std::shared_ptr<std::unique_ptr<Connection>> connection, std::string address,
                    std::vector<std::string> logins, std::vector<std::string> nodes);
    void whoisFinished();
    void admit(std::unique_ptr<Connection> connection, const std::string& address, const AccessPolicy& policy,
               const Result<TailscaleWhois, std::string>& whois);
    void reject(std::unique_ptr<Connection> connection, const std::string& peer, const std::string& reason);
    std::vector<std::string> effectiveLogins() const;
    void raise(ServerEvent event);
    void log(const std::string& line);
    size_t pairedCount() const;

    // Sessions and their end rules (HostServerSessions.cpp).
    void sessionDidStart(const std::shared_ptr<HostSession>& session);
    void sessionOptionsChanged(HostSession& session);
    void sessionDidClose(const std::shared_ptr<HostSession>& session, const std::optional<std::string>& reason,
                         const std::string& peerAddress, Clock::TimePoint startedAt);
    void sessionDidEnd(const std::shared_ptr<HostSession>& session);
    void setPrivacyScreen(bool on, std::function<void()> completion);
    // The privacy screen off, then the lock when `lock`.
    void restoreScreens(bool lock);
    void endSessionsOfRemovedPhones();
    std::vector<std::string> pairedIDs() const;
    // Any thread: whether `device` is paired now; true once the server stopped.
    bool isPaired(const std::string& device) const;
    void cancelPendingEnd();
    void releaseVirtualDisplayNow();

    const HostConfig config_;
    Environment env_;
    std::shared_ptr<SerialQueue> queue_;
    Logger log_{"server"};
    NotificationCenter::Observer pairingObserver_;
    // The pairing store for the sessions' queues: none once stop() has begun.
    mutable Mutex storeLock_;
    PairingStore* store_ LUMETRA_GUARDED_BY(storeLock_) = nullptr;

    // Below: on queue_ only.
    bool stopped_ = false;
    std::unique_ptr<Listener> listener_;
    std::optional<std::string> boundAddress_;
    int keysGeneration_ = 0;
    int boundKeysGeneration_ = -1;
    std::optional<std::string> ownLoginName_;
    bool reportedOwnWhoisFailure_ = false;
    StateLine ownWhoisFailure_;  // the system log's line, said when the failure changes
    // The listener's last outcome line (listening, failed, no address), said when it changes.
    StateLine listenerState_;
    int listenFailures_ = 0;  // in a row, on the bound address
    bool listenRetryPending_ = false;
    int listenRetries_ = 0;  // retries scheduled so far; only the newest runs
    std::string listenRetryHost_;
    bool ownWhoisRunning_ = false;
    std::unique_ptr<RepeatingTimer> timer_;
    std::shared_ptr<HostAgent> agent_;

    struct WaitingPeer {
        std::shared_ptr<std::unique_ptr<Connection>> connection;
        std::string address;
        std::vector<std::string> logins;
        std::vector<std::string> nodes;
    };
    size_t whoisRunning_ = 0;
    std::deque<WaitingPeer> whoisWaiting_;
    // Tailscale peers that came while the own login was being learned; they are judged when it
    // is known (or its lookup failed), as if they had waited on the queue.
    std::vector<std::pair<std::unique_ptr<Connection>, std::string>> waitingForOwnLogin_;

    std::map<HostSession*, std::shared_ptr<HostSession>> pendingSessions_;
    std::deque<std::weak_ptr<HostSession>> awaitingHello_;  // oldest first
    void capAwaitingHello(const std::string& peerAddress);
    std::shared_ptr<HostSession> activeSession_;
    // Hellos taken so far, counted from the sessions' queues.
    std::atomic<std::uint64_t> hellosTaken_{0};
    TimerHandle pendingEnd_;
    bool pendingEndLocks_ = false;
    std::shared_ptr<HostSession> pendingEndSession_;  // the dropped session whose grace runs; none, no grace
    // Sessions refused at hello because their phone was removed: never started, so not ended.
    std::set<HostSession*> refusedAtHello_;
};

}  // namespace lumetra
