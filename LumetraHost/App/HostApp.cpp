#include "LumetraHost/App/HostApp.hpp"

#include "LumetraHost/App/RealSessionEnvironment.hpp"
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Displays/DisplayList.hpp"
#include "LumetraHost/Displays/PrivacyScreen.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "LumetraHost/Session/PowerAssertion.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "Platform/Displays/Displays.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {

std::unique_ptr<HostApp> HostApp::create(Options options) {
    return std::unique_ptr<HostApp>(new HostApp(std::move(options)));
}

HostApp::HostApp(Options options) : config_(std::move(options.config)), clock_(*options.clock) {
    connectionLog_ = options.connectionLog ? std::move(options.connectionLog)
                                           : std::make_shared<ConnectionLog>(ConnectionLog::defaultFolder(), clock_);
    notifications_ = std::make_unique<NotificationCenter>();
    pairingStore_ = PairingStore::create(PairingStore::defaultFile(), clock_, connectionLog_.get(), notifications_.get());

    // Every X part below opens this display and so shares its one connection.
    x_ = SharedXDisplay::open();
    std::string xName = x_ ? x_->name() : std::string();
    auto openDisplays = [xName]() -> std::unique_ptr<Displays> {
        auto d = Displays::open(xName);
        return d ? std::move(d).value() : nullptr;
    };
    displayList_ = std::make_shared<DisplayList>(openDisplays);
    virtualDisplays_ = VirtualDisplayManager::create(openDisplays, VirtualDisplayManager::realSleep, clock_);
    privacy_ = PrivacyScreen::create(openDisplays(), [list = displayList_] { return list->onlineDisplays(); }, clock_);
    privacy_->setLogSink([log = connectionLog_](const std::string& line) { log->write(line); });
    auto dependencies = options.liveActivity ? std::move(*options.liveActivity) : LiveActivityService::hostDependencies();
    if (!dependencies.clock) dependencies.clock = &clock_;
    dependencies.log = [log = connectionLog_](const std::string& line) { log->write(line); };
    liveActivity_ = LiveActivityService::create(std::move(dependencies));

    sessions_ = makeRealSessionEnvironment(
        RealSessionParts{xName, connectionLog_, pairingStore_, liveActivity_, virtualDisplays_, displayList_});

    HostServer::Environment env;
    env.clock = &clock_;
    env.pairingStore = pairingStore_.get();
    env.connectionLog = connectionLog_.get();
    env.notifications = notifications_.get();
    env.sessions = sessions_;
    env.setPrivacyScreen = [privacy = privacy_](bool on, std::function<void()> completion) {
        privacy->setEnabled(on, std::move(completion));
    };
    env.releaseVirtualDisplay = [manager = virtualDisplays_] {
        manager->queue().sync([&] { manager->releaseCurrent(); });
    };
    server_ = HostServer::create(config_, std::move(env));
    server_->onEvent = [this](const ServerEvent& event) {
        if (onEvent) onEvent(event);
    };
}

HostApp::~HostApp() {
    // Reverse order of creation; the server goes first, so no session starts meanwhile.
    keepAwake_.reset();
    server_.reset();
    sessions_.reset();
    liveActivity_.reset();
    privacy_.reset();
    virtualDisplays_.reset();
    displayList_.reset();
    x_.reset();
    pairingStore_.reset();
    notifications_.reset();
    connectionLog_.reset();
}

void HostApp::start(const StartOptions& options) {
    if (started_) return;
    started_ = true;
    if (auto last = connectionLog_->lastLineAfterPending(); last && !last->ends_with("host quit")) {
        connectionLog_->write("previous run ended unexpectedly (last entry: " + *last + ")");
    }
    connectionLog_->write("host started " + options.version + " (" + options.build + "), " +
                          (options.launchedByServiceManager ? "by launchd" : "by hand"));

    if (options.restoreAfterCrash) displayrestore::restoreAfterCrash();
    if (options.installSignalHandlers) displayrestore::installSignalHandlers();

    if (options.startLiveActivity) {
        liveActivity_->start(config_.liveActivity,
                             config_.rendezvous ? std::optional(config_.rendezvousEndpoint()) : std::nullopt);
    }
    keepAwake_ = PowerAssertion::create(PowerAssertion::preventUserIdleSystemSleep,
                                        "Lumetra Host keeps this Mac reachable");

    // Without a menu to start a pairing from: while no phone is paired, a pairing starts with
    // the host (valid for 300 seconds).
    if (options.offerPairing && config_.requirePairing && !config_.allowLoopbackForTesting &&
        pairingStore_->devices().empty()) {
        if (auto address = TailscaleCLI::tailscaleIPv4()) {
            auto pending = pairingStore_->beginPairing();
            PairingLink link;
            link.hostName = computerName().value_or("Mac");
            link.address = *address;
            link.dnsName = TailscaleCLI::ownDNSName();
            link.port = config_.port;
            link.pairingID = pending.key.identity;
            link.key = pending.key.secret;
            options.offerPairing(link);
        }
    }
    server_->start();
}

void HostApp::quit() {
    if (quit_) return;
    quit_ = true;
    // The lock a session asked for and this run's screens first; then the marker, which must
    // be the last line of a clean quit (the lock writes its own line).
    if (started_) server_->queue().sync([&] { server_->lockIfNeededOnQuit(); });
    displayrestore::restoreOwn();
    connectionLog_->write("host quit");
    (void)connectionLog_->lastLineAfterPending();  // waits until the line is in the file
}

}  // namespace lumetra
