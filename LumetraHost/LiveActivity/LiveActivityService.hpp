#pragma once
// The agent deck on the phones' lock screens as a Live Activity. One shared service on its own
// queue: every few seconds it takes a snapshot of the agents and, per push environment (its
// lanes, sandbox then production), creates the broadcast channel, starts the activity on the
// registered phones by push-to-start, updates it on the channel or ends it. Phones register
// through their sessions; what must survive a restart lives in live-activity.json.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "LumetraCore/AgentDeck.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/LiveActivity/DeckSnapshotSource.hpp"
#include "LumetraHost/LiveActivity/LiveActivityStore.hpp"
#include "LumetraHost/Push/APNsClient.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class LiveActivityService : public std::enable_shared_from_this<LiveActivityService> {
public:
    using PushEnvironment = lumetra::PushEnvironment;
    using Store = LiveActivityStore;
    static const char* rawValue(PushEnvironment e) { return lumetra::rawValue(e); }

    enum class Event { start, update, end };

    struct Status {
        std::string summary;
        std::optional<std::string> detail;
        bool operator==(const Status&) const = default;
    };

    // Per lane, in memory only.
    struct Pacing {
        std::optional<AgentDeckState> lastPushedState;
        Date lastPushAt = Date::distantPast();
        Date lastStartAttempt = Date::distantPast();
        Date pausedUntil = Date::distantPast();
        bool creatingChannel = false;
        Date channelRetryAt = Date::distantPast();
    };

    // What the service takes from its surroundings; the defaults are the host's own.
    struct Dependencies {
        Clock* clock = nullptr;                          // the system clock when null
        std::optional<std::filesystem::path> dataFolder;  // HostConfig::dataFolder() when absent
        std::optional<std::string> macName;               // the computer's name, else fallbackComputerName
        std::shared_ptr<DeckSnapshotSource> monitor;      // an empty deck when null
        std::function<void(const std::string&)> log;      // the connection log's lines; dropped when null
        std::shared_ptr<PushHttpClient> http;             // the platform client when null
        std::function<APNsEndpoints(bool sandbox)> endpoints;  // the published hosts when null
        std::function<Result<std::shared_ptr<const SoftwareIdentity>, NetError>()> loadIdentity;  // PushRelay's
    };

    static constexpr double maxActivityAge = 27000;
    static constexpr double heartbeat = 600;
    static constexpr double staleAfter = 1200;

    static std::shared_ptr<LiveActivityService> create(Dependencies dependencies);
    // The host program's: the agent monitor as deck source, `log` (the connection log's lines)
    // for the service and the monitor alike. LUMETRA_TEST_APNS_ADDRESS ("127.0.0.1:port",
    // loopback only) aims both environments at a stand-in and LUMETRA_TEST_PUSH_CA names the CA
    // bundle to trust instead of the system's.
    static Dependencies hostDependencies(std::function<void(const std::string&)> log);

    // "dev.lumetra.host.live-activity"; everything but the status is confined to it.
    SerialQueue& queue() { return *queue_; }
    const std::shared_ptr<SerialQueue>& queuePointer() { return queue_; }

    // Returns at once; the start runs on the queue: store loaded, clients set up, the first tick
    // a second later, then every max(pollSeconds, 1) seconds.
    void start(const HostConfig::LiveActivity& config, std::optional<boost::urls::url> relayBase);
    // Any thread.
    Status status() const;

    // --- on the queue ---
    void startOnQueue(const HostConfig::LiveActivity& config, std::optional<boost::urls::url> relayBase);
    void tick();
    void publishStatus();
    void loadStore();
    void saveStore();
    void configureClients();

    // Lanes and pacing.
    void evaluate(PushEnvironment environment, Date now);
    void ensureChannel(const std::shared_ptr<APNsClient>& client, PushEnvironment environment);
    void channelCreated(const Result<std::string, APNsClient::Failure>& result, PushEnvironment environment);
    Store::Lane lane(PushEnvironment environment) const;
    void setLane(const Store::Lane& lane, const Pacing& pacing, PushEnvironment environment);
    std::vector<std::pair<std::string, Store::Phone>> phones(PushEnvironment environment) const;
    std::vector<std::pair<std::string, Store::Phone>> enabledPhones(PushEnvironment environment) const;

    // Payloads.
    nlohmann::json makePayload(Event event, const std::string& channelID) const;
    static std::string alertBody(const AgentDeckState& state);

    // Phones and results.
    msg::LiveActivityInfo channelInfo(PushEnvironment environment);
    void setPhone(const std::string& id, PushEnvironment environment, const std::string& pushToStartToken,
                  bool enabled, bool hasActivity);
    void handlePushResult(const lumetra::Status<APNsClient::Failure>& result, const std::string& what,
                          PushEnvironment environment);
    void handleStartResult(const lumetra::Status<APNsClient::Failure>& result, const std::string& phoneID,
                           PushEnvironment environment);

    // Read-outs for tests, on the queue.
    const Store& store() const { return store_; }
    const std::map<PushEnvironment, std::shared_ptr<APNsClient>>& clients() const { return clients_; }
    const std::optional<std::string>& setupProblem() const { return setupProblem_; }
    const std::optional<std::string>& lastResult() const { return lastResult_; }
    std::optional<Pacing> pacing(PushEnvironment environment) const;
    const AgentDeckState& state() const { return state_; }
    Date lastWorkAt() const { return lastWorkAt_; }
    const HostConfig::LiveActivity& config() const { return config_; }
    const std::filesystem::path& storeURL() const { return storeURL_; }
    const std::string& macName() const { return macName_; }
    DeckSnapshotSource& monitor() { return *monitor_; }
    Clock::Duration pollInterval() const;
    void setMacName(std::string name) { macName_ = std::move(name); }

    explicit LiveActivityService(Dependencies dependencies);

private:
    Date now() const;
    void log(const std::string& line) const;
    Pacing& pacingEntry(PushEnvironment environment) { return pacing_[environment]; }
    void endActivity(PushEnvironment environment, const std::shared_ptr<APNsClient>& client, Store::Lane lane,
                     Pacing pacing, const std::string& reason);

    Clock& clock_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<DeckSnapshotSource> monitor_;
    std::string macName_;
    std::filesystem::path dataFolder_;
    std::filesystem::path storeURL_;
    std::function<void(const std::string&)> log_;
    std::shared_ptr<PushHttpClient> http_;
    std::function<APNsEndpoints(bool)> endpoints_;
    std::function<Result<std::shared_ptr<const SoftwareIdentity>, NetError>()> loadIdentity_;

    HostConfig::LiveActivity config_;
    std::optional<boost::urls::url> relayBase_;
    std::map<PushEnvironment, std::shared_ptr<APNsClient>> clients_;
    std::optional<std::string> setupProblem_;
    Store store_;
    AgentDeckState state_;
    Date lastWorkAt_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::map<PushEnvironment, Pacing> pacing_;
    std::optional<std::string> lastResult_;

    mutable Mutex statusLock_;
    Status statusStorage_ LUMETRA_GUARDED_BY(statusLock_);
};

}  // namespace lumetra
