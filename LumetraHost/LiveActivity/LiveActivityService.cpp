#include "LumetraHost/LiveActivity/LiveActivityService.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/LiveActivity/AgentMonitorDeck.hpp"
#include "LumetraHost/Push/PushKey.hpp"
#include "LumetraHost/Push/PushRelay.hpp"
#include "Platform/Files/Files.hpp"

namespace lumetra {

namespace {

class EmptyDeck final : public DeckSnapshotSource {
public:
    explicit EmptyDeck(Clock& clock) : clock_(clock) {}
    AgentDeckState snapshot() override { return AgentDeckState::empty(Date::fromSystemTime(clock_.wallNow())); }

private:
    Clock& clock_;
};

}  // namespace

LiveActivityService::LiveActivityService(Dependencies d)
    : clock_(d.clock ? *d.clock : Clock::system()),
      queue_(SerialQueue::create("dev.lumetra.host.live-activity", clock_)),
      monitor_(d.monitor ? std::move(d.monitor) : std::make_shared<EmptyDeck>(clock_)),
      macName_(d.macName ? *d.macName : computerName().value_or(fallbackComputerName)),
      dataFolder_(d.dataFolder ? *d.dataFolder : HostConfig::dataFolder()),
      storeURL_(dataFolder_ / "live-activity.json"),
      log_(d.log ? std::move(d.log) : [](const std::string&) {}),
      http_(std::move(d.http)),
      endpoints_(d.endpoints ? std::move(d.endpoints) : &APNsEndpoints::published),
      loadIdentity_(d.loadIdentity ? std::move(d.loadIdentity)
                                   : [] { return PushRelay::loadIdentity(); }),
      state_(AgentDeckState::empty(now())),
      lastWorkAt_(now()),
      statusStorage_{"未启动", std::nullopt} {}

std::shared_ptr<LiveActivityService> LiveActivityService::create(Dependencies dependencies) {
    return std::make_shared<LiveActivityService>(std::move(dependencies));
}

LiveActivityService::Dependencies LiveActivityService::hostDependencies(std::function<void(const std::string&)> log) {
    Dependencies d;
    AgentMonitor::Settings settings;
    settings.log = log;  // the Codex watcher's database failures belong in the connection log too
    d.monitor = std::make_shared<AgentMonitorDeck>(std::make_unique<AgentMonitor>(std::move(settings)));
    d.log = std::move(log);
    PushHttpOptions options;
    if (const char* ca = std::getenv("LUMETRA_TEST_PUSH_CA"); ca && *ca) options.caFile = std::filesystem::path(ca);
    d.http = makePushHttpClient(options);
    if (const char* address = std::getenv("LUMETRA_TEST_APNS_ADDRESS"); address && *address) {
        std::string text = address;
        auto colon = text.rfind(':');
        std::string host = text.substr(0, colon);
        int port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
        // Never a way to send pushes anywhere but this machine.
        if (isLoopbackHost(host) && port > 0 && port < 65536) {
            auto p = static_cast<std::uint16_t>(port);
            d.endpoints = [host, p](bool) { return APNsEndpoints{host, p, host, p}; };
        }
    }
    return d;
}

Date LiveActivityService::now() const { return Date::fromSystemTime(clock_.wallNow()); }

void LiveActivityService::log(const std::string& line) const { log_(line); }

LiveActivityService::Status LiveActivityService::status() const {
    LockGuard guard(statusLock_);
    return statusStorage_;
}

Clock::Duration LiveActivityService::pollInterval() const {
    double seconds = config_.pollSeconds;
    if (!(seconds >= 1)) seconds = 1;  // below 1, or not a number
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

void LiveActivityService::start(const HostConfig::LiveActivity& config, std::optional<boost::urls::url> relayBase) {
    queue_->async([self = shared_from_this(), config, relayBase = std::move(relayBase)]() mutable {
        self->startOnQueue(config, std::move(relayBase));
    });
}

void LiveActivityService::startOnQueue(const HostConfig::LiveActivity& config, std::optional<boost::urls::url> relayBase) {
    config_ = config;
    relayBase_ = std::move(relayBase);
    monitor_->setCodexRecentMinutes(config_.codexRecentMinutes);
    loadStore();
    configureClients();
    std::weak_ptr<LiveActivityService> weak = weak_from_this();
    timer_ = queue_->repeating(
        pollInterval(),
        [weak] {
            if (auto self = weak.lock()) self->tick();
        },
        std::chrono::seconds(1));
}

void LiveActivityService::tick() {
    monitor_->refreshUsage(queue_);
    state_ = monitor_->snapshot();
    Date current = now();
    if (state_.hasWork()) lastWorkAt_ = current;
    for (auto environment : allPushEnvironments) evaluate(environment, current);
    publishStatus();
}

void LiveActivityService::publishStatus() {
    Status status;
    bool anyChannel = std::any_of(store_.lanes.begin(), store_.lanes.end(),
                                  [](const auto& entry) { return entry.second.channelID.has_value(); });
    if (clients_.empty()) {
        status = {"未开启", setupProblem_};
    } else if (!anyChannel) {
        status = {"正在准备推送频道", lastResult_};
    } else {
        long long enabled = std::count_if(store_.phones.begin(), store_.phones.end(),
                                          [](const auto& entry) { return entry.second.enabled; });
        bool active = std::any_of(store_.lanes.begin(), store_.lanes.end(),
                                  [](const auto& entry) { return entry.second.activeSince.has_value(); });
        status.summary = enabled == 0 ? std::string("等手机打开开关") : std::to_string(enabled) + " 台手机";
        status.summary += active ? " · 实时活动进行中" : " · 实时活动未开启";
        status.summary += " · " + std::to_string(state_.running) + " 运行 " + std::to_string(state_.waiting) + " 等你";
        status.detail = lastResult_ ? lastResult_ : monitor_->usageNote();
    }
    LockGuard guard(statusLock_);
    statusStorage_ = std::move(status);
}

void LiveActivityService::loadStore() {
    auto bytes = files::readAll(storeURL_);
    if (!bytes.ok()) return;  // missing or unreadable: start empty, silently
    auto decoded = Store::decode(asString(bytes.value()));
    if (!decoded.ok()) {
        std::string badName = storeURL_.filename().string() + ".unreadable";
        std::error_code ignored;
        std::filesystem::remove(storeURL_.parent_path() / badName, ignored);
        std::filesystem::rename(storeURL_, storeURL_.parent_path() / badName, ignored);
        log("live activity: could not read live-activity.json (" + decoded.error() + "); kept it as " + badName);
        return;
    }
    store_ = std::move(decoded.value());
    if (store_.migrate()) saveStore();
}

void LiveActivityService::saveStore() {
    std::string text = store_.encode();
    (void)files::createFolders(storeURL_.parent_path());
    // Written with mode 0600 from the start, replaced in one step; failures are left for the
    // next save.
    (void)files::writeAtomically(storeURL_, asBytes(text), 0600);
}

void LiveActivityService::configureClients() {
    clients_.clear();
    setupProblem_.reset();

    std::optional<std::filesystem::path> keyFile;
    if (config_.apnsKeyPath.empty()) {
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(dataFolder_, error), end; !error && it != end; it.increment(error)) {
            std::string name = it->path().filename().string();
            if (name.starts_with("AuthKey_") && name.ends_with(".p8")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        if (!names.empty()) keyFile = dataFolder_ / names.front();
    } else {
        keyFile = expandingTilde(config_.apnsKeyPath, homeDirectory());
    }

    if (keyFile) {
        std::string keyID = config_.apnsKeyID;
        if (keyID.empty()) {
            std::string stem = keyFile->stem().string();
            keyID = stem.size() > 8 ? stem.substr(8) : "";
        }
        std::string fileName = keyFile->filename().string();
        auto bytes = files::readAll(*keyFile);
        Result<P256PrivateKey, std::string> key =
            bytes.ok() ? parseP256PrivateKeyPEM(asString(bytes.value()))
                       : Result<P256PrivateKey, std::string>(fail(bytes.error().message()));
        if (!key.ok()) {
            setupProblem_ = "推送密钥读不了（" + fileName + "）：" + key.error();
            log("live activity: " + *setupProblem_);
        } else {
            auto environment = config_.sandbox ? PushEnvironment::sandbox : PushEnvironment::production;
            if (!http_) http_ = makePushHttpClient();
            clients_[environment] = std::make_shared<APNsClient>(config_.bundleID, config_.sandbox, keyID,
                                                                 config_.apnsTeamID, key.value(), http_,
                                                                 endpoints_(config_.sandbox), clock_);
        }
    }

    // Why the service's relay cannot push, while it is on.
    std::optional<std::string> noRelay;
    if (relayBase_) {
        auto identity = loadIdentity_();
        if (!identity.ok()) {
            noRelay = "经会合服务推送要用这台电脑的密钥，它没能读取或生成（" + identity.error().description + "）";
        } else {
            if (!http_) http_ = makePushHttpClient();
            auto relay = PushRelay::make(identity.value(), *relayBase_, http_, clock_);
            if (!relay.ok()) {
                log("live activity: not pushing through the rendezvous service (" + relay.error().description + ")");
                noRelay = "经会合服务推送也不行（" + relay.error().description + "）";
            } else {
                std::string missing;
                for (auto environment : allPushEnvironments) {
                    if (clients_.contains(environment)) continue;
                    bool sandbox = environment == PushEnvironment::sandbox;
                    clients_[environment] =
                        std::make_shared<APNsClient>(config_.bundleID, sandbox, relay.value(), endpoints_(sandbox));
                    if (!missing.empty()) missing += ", ";
                    missing += rawValue(environment);
                }
                log("live activity: pushing through the rendezvous service (" + missing + ")");
            }
        }
    }

    if (clients_.empty() && !setupProblem_) {
        // With the service on, its relay is what failed: that is the cause to name.
        setupProblem_ = noRelay ? "这台电脑没有推送密钥；" + *noRelay
                                : "这台电脑没有推送密钥：把 AuthKey_<Key ID>.p8 放进 " + dataFolder_.string() +
                                      "，或在 host.json 里打开 rendezvous";
    }
}

std::optional<LiveActivityService::Pacing> LiveActivityService::pacing(PushEnvironment environment) const {
    auto it = pacing_.find(environment);
    if (it == pacing_.end()) return std::nullopt;
    return it->second;
}

}  // namespace lumetra
