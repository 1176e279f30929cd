#pragma once
// One remote session's UDP path, the same on host and phone: local candidates, the race of a
// direct hole punch against a TURN relay, the route list ("direct", "turn", "turn2"), the route
// monitor that probes every route and fails over when the one in use goes quiet, the backup
// relay, the relays' upkeep and the shut-down.
//
// Everything of one path (proxy, puncher, binder, TURN clients, socket reads, monitor) runs on
// `queue` ("dev.lumetra.path"). Public operations say where they may be called. Timers and
// completions hold the path weakly, so they act only on the very object that started them: a late
// timer of a closed path never touches a newer one.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/AsyncCompletion.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Path/Candidate.hpp"
#include "LumetraNet/Path/DatagramProxy.hpp"
#include "LumetraNet/Path/Puncher.hpp"
#include "LumetraNet/Path/StunBinder.hpp"
#include "LumetraNet/Rendezvous/SignalInbox.hpp"
#include "LumetraNet/Rendezvous/TurnCredentials.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"

namespace lumetra {

class PathSetup : public std::enable_shared_from_this<PathSetup> {
public:
    // Where the path looks for its servers and how it is switched for tests. There is no public
    // STUN or TURN service for this system, so the default names never resolve; the owner sets
    // real ones from its settings, and tests point them at their own server.
    struct Settings {
        std::string stunHost = "stun.lumetra.invalid";
        std::uint16_t stunPort = 3478;
        std::string turnHost = "turn.lumetra.invalid";
        std::vector<std::uint16_t> turnPorts = {3478, 443};  // both given to each client, in order
        bool forceTurn = false;                // LUMETRA_FORCE_TURN: no connectivity checks at all
        std::optional<double> testBreakAfter;  // LUMETRA_TEST_BREAK_AFTER: cut the relay in use

        // The two switches from the process environment, everything else at its default.
        static Settings fromEnvironment();
        // LUMETRA_TEST_BREAK_AFTER's rule: the whole text reads as a number, no spaces around it.
        static std::optional<double> parseSeconds(const char* text);
    };

    struct Route {
        std::string id;  // "direct", "turn" or "turn2"
        int rank = 0;    // lower is preferred
        std::string label;
        DatagramProxy::Path path;
        std::optional<Clock::TimePoint> lastAnswered;
    };

    using Gathered = std::function<void(std::vector<Candidate>)>;
    using Established = std::function<void(Result<std::string, NetError>)>;
    using TextSink = std::function<void(const std::string&)>;

    static constexpr std::uint16_t mainChannel = 0x4000;
    static constexpr std::uint16_t backupChannel = 0x4001;
    static constexpr auto punchTimeout = std::chrono::seconds(10);
    static constexpr auto directHeadStart = std::chrono::milliseconds(600);
    static constexpr auto relayWait = std::chrono::seconds(10);
    static constexpr auto backupRelayWait = std::chrono::seconds(4);
    static constexpr auto readyWait = std::chrono::seconds(15);
    static constexpr auto tickInterval = std::chrono::milliseconds(250);
    static constexpr auto probeExpiry = std::chrono::seconds(5);
    static constexpr auto silenceLimit = std::chrono::milliseconds(1000);
    static constexpr auto freshness = std::chrono::milliseconds(1600);
    static constexpr auto upkeepPeriod = std::chrono::seconds(240);
    static constexpr std::uint32_t upkeepLifetime = 600;
    static constexpr auto proxyCloseDelay = std::chrono::milliseconds(500);

    // A new queue on `clock`, the proxy's sockets, the binder and the puncher. Only the proxy's
    // socket errors fail it.
    static Result<std::shared_ptr<PathSetup>, NetError> create(Settings settings = Settings::fromEnvironment(),
                                                               Clock& clock = Clock::system());
    ~PathSetup();

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    const std::shared_ptr<DatagramProxy>& proxy() const { return proxy_; }
    const std::shared_ptr<Puncher>& puncher() const { return puncher_; }

    // Set by the owner on the queue (or before establish): route changes after the first choice,
    // and the path's log lines.
    TextSink onPathChange;
    TextSink onLog;

    // The local candidates: "host" ones at the network socket's port, then the "srflx" one from
    // the STUN server when it answers. Never fails. Any thread; `done` runs on the queue.
    void gather(Gathered done);
    template <class Token>
    auto gather(Token&& token) {
        return boost::asio::async_initiate<Token, void(std::vector<Candidate>)>(
            [self = shared_from_this()](auto handler) {
                self->gather(Gathered(detail::completionFor<std::vector<Candidate>>(std::move(handler),
                                                                                    executorOf(*self->queue_))));
            },
            token);
    }

    // Races the direct punch against the main relay, adopts the winner, starts the monitor, sends
    // {"ready": true} and waits for the peer's "ready"; the adopted route's label. Fails with the
    // combined error when both sides of the race failed, "连接已关闭" when the path closed first,
    // a send error, or the ready wait's time-out or the inbox's failure (the route then stays
    // until the owner closes the path). Once per path. Any thread; `done` runs on the queue.
    void establish(std::string remoteUfrag, std::string remotePassword, std::vector<Candidate> remoteCandidates,
                   std::optional<TurnCredentials> turnCredentials, SignalPipe signal, Established done);
    template <class Token>
    auto establish(std::string remoteUfrag, std::string remotePassword, std::vector<Candidate> remoteCandidates,
                   std::optional<TurnCredentials> turnCredentials, SignalPipe signal, Token&& token) {
        using Outcome = Result<std::string, NetError>;
        return boost::asio::async_initiate<Token, void(Outcome)>(
            [self = shared_from_this(), u = std::move(remoteUfrag), p = std::move(remotePassword),
             c = std::move(remoteCandidates), t = std::move(turnCredentials), s = std::move(signal)](auto handler) mutable {
                self->establish(std::move(u), std::move(p), std::move(c), std::move(t), std::move(s),
                                Established(detail::completionFor<Outcome>(std::move(handler), executorOf(*self->queue_))));
            },
            token);
    }

    // Any thread, returns at once: stops the puncher, then shuts the path down on the queue
    // (monitor and upkeep stopped, relays released, a waiting establish failed, sockets closed
    // 0.5 s later). A second call does nothing more.
    void close();

    // Read-outs, on the queue.
    const std::string& description() const { return description_; }
    const std::vector<Route>& routes() const { return routes_; }
    const std::optional<std::string>& current() const { return current_; }
    int switches() const { return switches_; }
    int ticks() const { return ticks_; }
    bool isClosed() const { return closed_; }
    size_t probeCount() const { return probes_.size(); }
    bool testBreakApplied() const { return testBreakApplied_; }
    const std::shared_ptr<TurnClient>& turn() const { return turn_; }
    const std::shared_ptr<TurnClient>& backupTurn() const { return backupTurn_; }
    // The label of the route in use, the routes when there are several, the failovers and the
    // proxy's counters: the line the owner logs when the path closes.
    std::string summary() const;
    std::optional<double> secondsSinceReceived() const;
    // Enters the queue itself: never call it on the queue.
    std::optional<double> secondsSinceAnswered() const;

    // Where the monitor decides what to do when the route in use is quiet; pure.
    struct Failover {
        double silence = 0;
        bool quiet = false;                  // silent for more than a second
        std::optional<size_t> target;        // index into routes of the route to switch to
    };
    static Failover decideFailover(const std::vector<Route>& routes, const Route& current, Clock::TimePoint now);

    // Steps of the race and the monitor, on the queue. The relay half calls them; tests call them
    // to stand in for a relay or to drive one tick.
    bool mainTurnReady(const std::shared_ptr<TurnClient>& client, const SocketAddress& peer);
    void mainTurnFailed(const NetError& error);
    void backupTurnReady(const std::shared_ptr<TurnClient>& client, const SocketAddress& peer);
    void upsert(Route route);
    void switchTo(const std::string& id);
    void probe(const Route& route);
    bool handleProbeAnswer(const StunMessage& message, ByteView raw);
    void pruneProbes();
    void applyTestBreak(Clock::TimePoint now);
    void tick();
    void handleRelayedStun(ByteView data, const DatagramProxy::Path& path);

private:
    using Choice = std::optional<Candidate>;  // a punched candidate, or none for the main relay
    using ChoiceDone = std::function<void(Result<Choice, NetError>)>;

    PathSetup(Settings settings, std::shared_ptr<SerialQueue> queue, std::shared_ptr<DatagramProxy> proxy);
    void installCallbacks();
    void handleOtherDatagram(ByteView data, const SocketAddress& from);

    void startRace(std::string remoteUfrag, std::string remotePassword, std::vector<Candidate> remoteCandidates,
                   std::optional<TurnCredentials> turnCredentials, SignalPipe signal, ChoiceDone choice);
    void afterChoice(Result<Choice, NetError> outcome, SignalPipe signal, Established done);
    void directFinished(const std::optional<Candidate>& candidate);
    void directSucceeded(const Candidate& candidate);
    void chooseTurn();
    void failIfBothFailed();
    void resume(Result<Choice, NetError> outcome);
    std::string adopt(const Choice& choice);
    Route directRoute(const Candidate& candidate) const;
    void startMonitor();

    // The relays of the path (main, then backup) and their upkeep.
    struct RelayPlan;
    void setUpTurn(TurnCredentials credentials, SignalPipe signal);
    void setUpBackupTurn(TurnCredentials credentials, SignalPipe signal);
    void startRelay(std::shared_ptr<RelayPlan> plan);
    void resolveTurnServers(std::function<void(Result<std::vector<SocketAddress>, NetError>)> done);
    void exchangeRelay(std::shared_ptr<RelayPlan> plan);
    void relayFailed(const std::shared_ptr<RelayPlan>& plan, const NetError& error);
    void maintain(const std::shared_ptr<TurnClient>& client, const SocketAddress& peer, std::uint16_t channel);
    void shutDown();

    Settings settings_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<DatagramProxy> proxy_;
    std::shared_ptr<Puncher> puncher_;
    std::shared_ptr<StunBinder> binder_;
    std::string description_;
    std::shared_ptr<TurnClient> turn_;
    std::shared_ptr<TurnClient> backupTurn_;
    bool turnReady_ = false;
    struct Upkeep;
    std::vector<std::shared_ptr<Upkeep>> maintenance_;
    Clock::TimePoint started_;
    ChoiceDone choice_;
    bool chosen_ = false;
    bool directFailed_ = false;
    bool turnFailed_ = false;
    std::string turnError_;
    bool closed_ = false;
    std::optional<std::string> remoteUfrag_;
    std::optional<std::string> remotePassword_;
    std::vector<Route> routes_;
    std::optional<std::string> current_;
    std::map<Bytes, std::pair<std::string, Clock::TimePoint>> probes_;
    std::unique_ptr<RepeatingTimer> monitor_;
    Clock::TimePoint monitorStarted_;
    int ticks_ = 0;
    int switches_ = 0;
    bool reportedAllQuiet_ = false;
    bool testBreakApplied_ = false;
};

}  // namespace lumetra
