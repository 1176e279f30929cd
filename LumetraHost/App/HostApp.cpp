#include "LumetraHost/App/HostApp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "LumetraHost/App/RealSessionEnvironment.hpp"
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Displays/DisplayList.hpp"
#include "LumetraHost/Displays/PrivacyScreen.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Push/PushRelay.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "LumetraHost/Session/PowerAssertion.hpp"
#include "LumetraNet/Agent/HostAgent.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "Platform/Displays/Displays.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {

std::unique_ptr<HostApp> HostApp::create(Options options) {
    // Before the parts below start their threads: a few arenas serve the host as well as dozens.
    limitAllocatorArenas(2);
    mapLargeAllocations(std::size_t(1) << 20);
    // OpenSSL set up before anything else uses it, without its exit handler: the pool's
    // threads, ending after it, then free their OpenSSL state themselves.
    crypto::initialiseOpenSSL();
    return std::unique_ptr<HostApp>(new HostApp(std::move(options)));
}

HostApp::HostApp(Options options)
    : config_(std::move(options.config)), settingsWarnings_(std::move(options.settingsWarnings)), clock_(*options.clock) {
    connectionLog_ = options.connectionLog ? std::move(options.connectionLog)
                                           : std::make_shared<ConnectionLog>(ConnectionLog::defaultFolder(), clock_);
    notifications_ = std::make_unique<NotificationCenter>();
    pairingStore_ = PairingStore::create(PairingStore::defaultFile(), clock_, connectionLog_.get(), notifications_.get());

    // Every X part below is handed this one connection.
    x_ = SharedXDisplay::open();
    auto openDisplays = [x = x_]() -> std::unique_ptr<Displays> {
        if (!x) return nullptr;
        auto d = Displays::open(*x);
        return d ? std::move(d).value() : nullptr;
    };
    displayList_ = std::make_shared<DisplayList>(openDisplays);
    virtualDisplays_ = VirtualDisplayManager::create(openDisplays, clock_);
    privacy_ = PrivacyScreen::create(openDisplays(), [list = displayList_] { return list->onlineDisplays(); }, clock_);
    privacy_->setLogSink([log = connectionLog_](const std::string& line) { log->write(line); });
    auto logLine = [log = connectionLog_](const std::string& line) { log->write(line); };
    auto dependencies =
        options.liveActivity ? std::move(*options.liveActivity) : LiveActivityService::hostDependencies(logLine);
    if (!dependencies.clock) dependencies.clock = &clock_;
    dependencies.log = logLine;
    liveActivity_ = LiveActivityService::create(std::move(dependencies));

    sessions_ = makeRealSessionEnvironment(
        RealSessionParts{x_, connectionLog_, pairingStore_, liveActivity_, virtualDisplays_, displayList_});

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
        manager->queue().async([manager] { manager->releaseCurrent(); });
    };
    env.loadIdentity = [] { return PushRelay::loadIdentity(); };
    server_ = HostServer::create(config_, std::move(env));
    server_->onEvent = [this](const ServerEvent& event) {
        if (onEvent) onEvent(event);
    };
}

HostApp::~HostApp() {
    detachFromServer();
    // Reverse order of creation; the server goes first, so no session starts meanwhile.
    keepAwake_.reset();
    server_.reset();
    sessions_ = {};
    liveActivity_.reset();
    privacy_.reset();
    // A release a session posted on its way out (after a bye) may still be under way, holding
    // the manager: it ends here, not during the process's exit.
    if (virtualDisplays_) virtualDisplays_->queue().sync([] {});
    virtualDisplays_.reset();
    displayList_.reset();
    displayLoss_.reset();
    x_.reset();
    pairingStore_.reset();
    notifications_.reset();
    connectionLog_.reset();
}

namespace {
// Beside the log while a run is under way: made at start while there is room, its blocks taken
// then. A clean quit whose "host quit" the log could not hold (a full disk) empties it, which
// takes no room, and the next start knows that run ended cleanly all the same.
constexpr const char* runMarker = "host.running";
}  // namespace

std::filesystem::path HostApp::runMarkerFile() const { return connectionLog_->fileURL().parent_path() / runMarker; }

void HostApp::start(const StartOptions& options) {
    if (started_) return;
    started_ = true;
    struct stat marker {};
    const bool quitUnlogged = ::lstat(runMarkerFile().c_str(), &marker) == 0 && S_ISREG(marker.st_mode) && marker.st_size == 0;
    if (auto last = connectionLog_->lastLineAfterPending(); last && !last->ends_with("host quit") && !quitUnlogged) {
        connectionLog_->write("previous run ended unexpectedly (last entry: " + *last + ")");
    }
    (void)files::createFolders(runMarkerFile().parent_path());
    if (int fd = ::open(runMarkerFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
        // A run that could not make it (a disk full from the start) is judged by the log alone.
        if (::write(fd, "running\n", 8) != 8) ::unlink(runMarkerFile().c_str());
        ::close(fd);
    }
    connectionLog_->write("host started " + options.version + " (" + options.build + "), " +
                          (options.launchedByServiceManager ? "by systemd" : "by hand"));
    for (const auto& warning : settingsWarnings_) connectionLog_->write(warning.text);
    for (const auto& problem : pairingStore_->loadProblems()) connectionLog_->write(problem);
    makeDataFolderPrivate();
    if (auto problem = displayProblem()) connectionLog_->write(*problem);

    if (options.restoreAfterCrash) displayrestore::restoreAfterCrash();
    if (options.installSignalHandlers) displayrestore::installSignalHandlers();

    if (options.startLiveActivity) {
        liveActivity_->start(config_.liveActivity,
                             config_.rendezvous ? std::optional(config_.rendezvousEndpoint()) : std::nullopt);
    }
    keepAwake_ = PowerAssertion::create(PowerAssertion::preventUserIdleSystemSleep,
                                        "Lumetra Host keeps this computer reachable", x_.get());

    // Without a menu to start a pairing from: while no phone is paired, a pairing starts with
    // the host (valid for 300 seconds), over Tailscale and, when the agent runs, the service.
    // It begins before the server starts, so the first listener already holds its key.
    std::optional<std::string> address;
    std::optional<PairingStore::Pending> pending;
    if (options.offerPairing && config_.requirePairing && !config_.allowLoopbackForTesting &&
        pairingStore_->devices().empty()) {
        address = TailscaleCLI::tailscaleIPv4();
        if (address || config_.rendezvous) pending = pairingStore_->beginPairing();
    }
    server_->start();
    if (!pending) return;
    auto remoteHost = server_->queue().syncResult([&] { return server_->remoteHostForPairing(); });
    if (!address && !remoteHost) return;
    std::vector<std::pair<std::string, std::string>> items;
    if (address) {
        PairingLink link;
        link.hostName = computerName().value_or(fallbackComputerName);
        link.address = *address;
        link.dnsName = TailscaleCLI::ownDNSName();
        link.port = config_.port;
        link.pairingID = pending->key.identity;
        link.key = pending->key.secret;
        items = link.queryItems();
    }
    if (remoteHost) {
        for (auto& item : RemotePairingLink{*remoteHost, pending->code}.queryItems())
            if (std::none_of(items.begin(), items.end(), [&](const auto& i) { return i.first == item.first; }))
                items.push_back(item);
    }
    options.offerPairing(PairingLink::urlWithItems(items));
}

namespace {
std::string noDisplayText() {
    return noXDisplayCause() +
           ", so no phone can see or operate this computer; run the host in the desktop session (where DISPLAY is "
           "set), or through scripts/run, which starts a private X server (LUMETRA_DEMO=0 ./scripts/run keeps your "
           "settings without Tailscale)";
}
}  // namespace

std::optional<std::string> HostApp::displayProblem() const {
    if (x_) return std::nullopt;
    return noDisplayText();
}

std::optional<std::string> HostApp::displayProblemNow() {
    if (SharedXDisplay::openPrivate()) return std::nullopt;
    return noDisplayText();
}

// The folder holds the device key and the pairings; one made before us (by hand, by another
// program) may be open to others.
void HostApp::makeDataFolderPrivate() {
    const auto folder = HostConfig::dataFolder();
    auto before = files::makePrivate(folder);
    if (!before) {
        // A linked folder is where the user chose to keep it: theirs to set.
        if (before.error() != std::errc::no_such_file_or_directory &&
            before.error() != std::errc::too_many_symbolic_link_levels)
            connectionLog_->write("cannot make " + folder.string() + " private: " + before.error().message());
        return;
    }
    if (!(*before & 077)) return;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", *before);
    connectionLog_->write("made " + folder.string() + " private (0700, it was " + mode + ")");
}

void HostApp::whenDisplayEnds(std::function<void(const std::string& display)> ended) {
    if (!x_) return;
    displayLoss_ = x_->subscribeToLoss([ended = std::move(ended), name = x_->name()] {
        MainQueue::shared().async([ended, name] { ended(name); });
    });
}

void HostApp::detachFromServer() {
    if (detached_) return;
    detached_ = true;
    std::shared_ptr<HostAgent> agent;
    server_->queue().sync([&] { agent = server_->agent(); });
    // The rendezvous agent outlives the server in its own work: its last lines (the socket's
    // end, closed paths) are written now, and nothing of it reaches the log or us later.
    if (agent) agent->stopAndDetach();
    // Nothing of the server reaches the log or us after this, so "host quit" stays the last line.
    server_->stop();
}

void HostApp::quit() {
    if (quit_) return;
    quit_ = true;
    // The lock a session asked for and this run's screens first; then the marker, which must
    // be the last line of a clean quit (the lock writes its own line).
    if (started_) server_->queue().sync([&] { server_->lockIfNeededOnQuit(); });
    detachFromServer();
    displayrestore::restoreOwn();
    logQuit();
}

void HostApp::logQuit() {
    connectionLog_->write("host quit");
    auto last = connectionLog_->lastLineAfterPending();  // waits until the line is in the file
    if (last && last->ends_with("host quit")) {
        ::unlink(runMarkerFile().c_str());
        return;
    }
    // Not in the log: the emptied marker says the run ended cleanly.
    if (int fd = ::open(runMarkerFile().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
        (void)::ftruncate(fd, 0);
        ::close(fd);
    }
}

}  // namespace lumetra
