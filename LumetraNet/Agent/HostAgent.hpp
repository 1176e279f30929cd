#pragma once
// The host's side of the rendezvous service: one registration websocket signed with the device
// key (challenge, "register", keep-alive, reconnect with back-off), the phones' pairing and session
// requests (signature, freshness and single use checked), one UDP path per accepted session under
// a datagram proxy, and one loopback QUIC listener whose streams are matched to their session by
// the proxy's port and handed to the owner with a once-only release.
//
// Everything of the agent's own state lives on `queue` ("dev.lumetra.host-agent"). Requests are
// decided on a second queue, so the owner's `pair` and `phone` answers never run on the agent
// queue, except `phone` from the QUIC certificate check. Timers and releases name the session
// object they belong to: a replaced session's late timer or release never touches the newer one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "LumetraCore/Bytes.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "LumetraNet/Path/PathSetup.hpp"
#include "LumetraNet/Quic/QuicEndpoint.hpp"
#include "LumetraNet/Rendezvous/RendezvousSocket.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class HostAgent : public std::enable_shared_from_this<HostAgent> {
public:
    struct Phone {
        std::string id;
        std::string name;
        Bytes publicKey;  // X9.63, 65 bytes
        bool operator==(const Phone&) const = default;
    };
    using Release = std::function<void()>;

    // The refusal of a phone the store does not know (never paired, or removed on this
    // computer); the host also ends a removed phone's live sessions with it (source text, see
    // localized()).
    static constexpr const char* notPairedText = "这部手机没有和这台电脑配对（可能在电脑上被移除了），请重新配对";

    static constexpr auto pingInterval = std::chrono::seconds(15);
    static constexpr auto silenceLimit = std::chrono::seconds(40);
    // From opening the socket to "registered": a service that takes the upgrade and then says
    // nothing would otherwise hold the loop for as long as the TCP connection stays up.
    static constexpr auto registrationLimit = std::chrono::seconds(20);
    // Refusals logged in full when they start; after that one line a minute with their count,
    // until a minute passes without any (an attacker's flood must not push the log's history out).
    static constexpr int refusalsInFull = 3;
    static constexpr auto refusalSummaryInterval = std::chrono::seconds(60);

    struct Settings {
        PathSetup::Settings path = PathSetup::Settings::fromEnvironment();
        Clock* clock = &Clock::system();
        Clock::Duration silenceLimit = HostAgent::silenceLimit;
        Clock::Duration registrationLimit = HostAgent::registrationLimit;
    };

    static constexpr int maxBackoffSeconds = 60;
    static constexpr auto turnWait = std::chrono::seconds(10);
    static constexpr auto noStreamLimit = std::chrono::seconds(30);
    static constexpr std::int64_t clockWindowSeconds = 120;
    static constexpr auto nonceMemory = std::chrono::seconds(240);
    static constexpr size_t maxNonceLength = 64;
    static constexpr size_t maxDeviceNameLength = 100;  // user-perceived characters
    // A request may list more; only these many are tried (each one costs checks on the path).
    static constexpr size_t maxCandidates = 16;

    // The owner's answer to a pairing request. A refusal without a text of its own gets the
    // agent's (a code that is wrong, expired or used).
    struct PairAnswer {
        PairAnswer(bool accepted) : paired(accepted) {}
        static PairAnswer refused(std::string text) {
            PairAnswer answer(false);
            answer.refusal = std::move(text);
            return answer;
        }
        bool paired;
        std::optional<std::string> refusal;
    };

    static std::shared_ptr<HostAgent> create(std::shared_ptr<const SoftwareIdentity> identity, std::string name,
                                             boost::urls::url rendezvous, Settings settings);
    static std::shared_ptr<HostAgent> create(std::shared_ptr<const SoftwareIdentity> identity, std::string name,
                                             boost::urls::url rendezvous) {
        return create(std::move(identity), std::move(name), std::move(rendezvous), Settings());
    }
    ~HostAgent();

    // Set before start(), never changed later. onLog: any thread. onRegistered: the agent queue.
    // pair and phone: the request queue; phone also from the certificate check. onStream: the
    // agent queue, with a stream not yet started; `release` is called once the owner is done with
    // it (more calls are harmless), from any thread.
    std::function<void(const std::string&)> onLog;
    std::function<void(bool)> onRegistered;
    std::function<PairAnswer(const std::string& deviceName, const Bytes& publicKey, const Bytes& proof)> pair;
    std::function<std::optional<Phone>(const Bytes& fingerprint)> phone;
    std::function<void(std::unique_ptr<QuicStream>, Phone, std::string path, Release)> onStream;

    const std::shared_ptr<const SoftwareIdentity>& identity() const { return identity_; }
    const std::string& hostID() const { return hostID_; }
    const boost::urls::url& rendezvous() const { return rendezvous_; }
    const std::string& name() const { return name_; }
    SerialQueue& queue() const { return *queue_; }

    // Both return at once; the work runs on the agent queue.
    void start();
    void stop();
    // The owner's way out: stop(), then wait (up to `limit`, the socket dropped halfway through)
    // for the registration socket session to end and log it, and for the closed paths' lines.
    // Once it returns no callback runs any more, and none is running, so what they use may go.
    // Not on the agent's queues or a pool thread.
    void stopAndDetach(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

    // The session request text's candidate list: the entries that parse, in order; a member that
    // is missing, not an array, or holding anything but objects gives none.
    static std::vector<Candidate> requestCandidates(const nlohmann::json& request);
    // What of that list a path set-up tries: at most maxCandidates, the reflexive and relay
    // ones kept when it is cut.
    static std::vector<Candidate> sessionCandidates(const nlohmann::json& request);
    // The first `limit` user-perceived characters of UTF-8 text.
    static std::string firstCharacters(const std::string& text, size_t limit);

    // Read-outs for the owner's status and for tests. Any thread but the agent queue.
    struct Snapshot {
        bool registered = false;
        std::optional<std::uint16_t> listenerPort;
        size_t sessions = 0;
        size_t byLocalPort = 0;
        size_t nonces = 0;
        std::vector<std::string> paths;  // the description of every session that has one
    };
    Snapshot snapshot() const;
    // Why the last registration attempt ended, as the log wrote it; none before the first
    // attempt ends and once one registers. Set before onRegistered(false) runs. Any thread.
    std::optional<std::string> lastRegistrationFailure() const;

private:
    struct Session;
    struct Registration;

    HostAgent(std::shared_ptr<const SoftwareIdentity> identity, std::string name, boost::urls::url rendezvous,
              Settings settings);
    void log(const std::string& line) const;
    // Runs `call` (one of the owner's callbacks) unless stopAndDetach() has closed the way.
    template <class F>
    void callOwner(F&& call) const;
    // Stops on the agent queue; the queues of the paths it closed.
    std::vector<std::shared_ptr<SerialQueue>> stopOnQueue();

    // Registration.
    void runLoop(std::uint64_t generation, int backoff);
    void runSocket(std::shared_ptr<Registration> registration);
    void registered(std::shared_ptr<Registration> registration);
    void receiveLoop(std::shared_ptr<Registration> registration);
    void socketSessionEnded(std::shared_ptr<Registration> registration, NetError error);
    void keepAlive(const std::shared_ptr<Registration>& registration);
    void socketEnded(const std::shared_ptr<RendezvousSocket>& socket);
    void handle(const nlohmann::json& message, const std::shared_ptr<RendezvousSocket>& socket);

    // Requests.
    void handleConnect(std::string session, nlohmann::json request, std::shared_ptr<RendezvousSocket> socket);
    void reject(const std::string& session, const std::string& reason, const std::shared_ptr<RendezvousSocket>& socket);
    // Whether this refusal is logged in full; counts it for the minute's summary otherwise.
    bool noteRefusal(const std::string& reason);
    void scheduleRefusalSummary();
    void summariseRefusals();
    // The request's nonce when its time and signature hold (the nonce is not used up yet).
    std::optional<std::string> verifySessionRequest(const nlohmann::json& request, const Phone& phone);
    bool useNonce(const std::string& nonce);

    // Paths and streams.
    Status<NetError> startListener();
    bool acceptsPeer(const Bytes& fingerprint);
    void handleConnection(std::unique_ptr<QuicStream> stream);
    void handOver(std::unique_ptr<QuicStream> stream, const std::shared_ptr<Session>& session);
    void streamEnded(const std::shared_ptr<Session>& session);
    void setUpPath(std::string id, Phone phone, std::string ufrag, std::string password,
                   std::vector<Candidate> candidates, std::shared_ptr<RendezvousSocket> socket);
    std::optional<std::uint16_t> add(const std::shared_ptr<Session>& session);
    void setUpFailed(const std::shared_ptr<Session>& session, const NetError& error,
                     const std::shared_ptr<RendezvousSocket>& socket);
    void pathReady(const std::shared_ptr<Session>& session, const std::string& description);
    void pathReadyOnQueue(const std::shared_ptr<Session>& session, const std::string& description);
    void deliver(const std::string& id, nlohmann::json item);
    void phoneLeft(const std::string& id);
    // Closes the session under `id`; with `expected`, only when that very object is still there.
    void closeSession(const std::string& id, const Session* expected = nullptr);

    std::shared_ptr<const SoftwareIdentity> identity_;
    std::string hostID_;
    boost::urls::url rendezvous_;
    std::string name_;
    Settings settings_;
    Clock& clock_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<SerialQueue> requests_;
    std::shared_ptr<SerialQueue> quicQueue_;

    // On queue_.
    bool running_ = false;
    std::uint64_t generation_ = 0;
    bool isRegistered_ = false;
    std::shared_ptr<RendezvousSocket> socket_;
    std::unique_ptr<QuicEndpoint> listener_;
    std::optional<std::uint16_t> listenerPort_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::map<std::uint16_t, std::shared_ptr<Session>> byLocalPort_;
    std::map<std::string, Clock::TimePoint> seenNonces_;

    // The registration session under way, if any; on queue_ (stopAndDetach waits for its end).
    std::shared_ptr<Registration> registration_;
    std::shared_ptr<std::promise<void>> registrationEnded_;  // set by stopAndDetach while it waits

    // The phones of the sessions by session id, for the QUIC handshake's peer check on its own
    // queue; written on queue_.
    Mutex peersLock_;
    std::map<std::string, Bytes> peerFingerprints_ LUMETRA_GUARDED_BY(peersLock_);

    // Refusals come from the request queue and the agent queue.
    Mutex refusalsLock_;
    int refusalsLogged_ LUMETRA_GUARDED_BY(refusalsLock_) = 0;      // in full, this spell
    size_t refusalsHeld_ LUMETRA_GUARDED_BY(refusalsLock_) = 0;     // counted, not yet summarised
    bool refusedThisMinute_ LUMETRA_GUARDED_BY(refusalsLock_) = false;
    bool refusalTimerSet_ LUMETRA_GUARDED_BY(refusalsLock_) = false;
    std::string lastRefusal_ LUMETRA_GUARDED_BY(refusalsLock_);

    mutable Mutex failureLock_;
    std::optional<std::string> lastFailure_ LUMETRA_GUARDED_BY(failureLock_);

    // The owner's callbacks in progress; none starts once detached_ is set.
    mutable Mutex callbacksLock_;
    mutable std::condition_variable_any callbacksDone_;
    mutable int callbacksRunning_ LUMETRA_GUARDED_BY(callbacksLock_) = 0;
    bool detached_ LUMETRA_GUARDED_BY(callbacksLock_) = false;
};

}  // namespace lumetra
