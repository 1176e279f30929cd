#include "LumetraHost/App/Controller/HostController.hpp"

#include <cstdlib>
#include <thread>

#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/App/Launch/LaunchSupervision.hpp"
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Common/SaveFailureText.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "Platform/Permissions/Permissions.hpp"

namespace lumetra {

namespace {
bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}
}  // namespace

HostController::HostController(Environment environment) : env_(std::move(environment)) {
    state_.tailscaleInstalled = TailscaleCLI::cliURL().has_value();
    state_.startedByUnit = env_.launchedByLaunchd;
    state_.pairedDevices = store().devices();
    if (env_.liveActivityStatus) state_.liveActivity = env_.liveActivityStatus();
    tailscaleAddress = [] { return TailscaleCLI::tailscaleIPv4(); };
    tailscaleDNSName = [] { return TailscaleCLI::ownDNSName(); };
    (void)store().saveNoticesAfter(saveNoticesSeen_);
    if (env_.notifications) observeStore(*env_.notifications);
}

void HostController::observeStore(NotificationCenter& center) {
    std::weak_ptr<bool> alive = alive_;
    auto post = env_.postToMain;
    // The store notifies on whatever thread changed it; the controller reads it on its own.
    pairingObserver_ = center.observe(std::string(pairingStoreDidChange), [this, alive, post] {
        post([this, alive] {
            if (alive.lock()) refreshPairing();
        });
    });
    saveObserver_ = center.observe(std::string(pairingStoreSaveNotice), [this, alive, post] {
        post([this, alive] {
            if (alive.lock()) showSaveNotices();
        });
    });
}

void HostController::showSaveNotices() {
    auto notices = store().saveNoticesAfter(saveNoticesSeen_);
    for (const auto& notice : notices) {
        const std::string name = "「" + notice.deviceName + "」";
        switch (notice.kind) {
        case PairingStore::SaveNotice::Kind::pairingNotSaved:
            addEvent(name + "没有配对上：电脑无法保存配对，" + saveFailureCause(notice.error) + "。可用同一链接再试");
            break;
        case PairingStore::SaveNotice::Kind::removalNotSaved:
            addEvent("已移除" + name + "，但没能保存：" + saveFailureCause(notice.error) + "。重启后它会回来；每 " +
                     std::to_string(PairingStore::saveRetryInterval.count()) + " 秒重试");
            break;
        case PairingStore::SaveNotice::Kind::removalSaved:
            addEvent(name + "的移除已保存");
            break;
        }
    }
}

HostController::~HostController() { *alive_ = false; }

PairingStore& HostController::store() const {
    return env_.pairingStore ? *env_.pairingStore : env_.app->pairingStore();
}

std::filesystem::path HostController::connectionLogFile() const {
    return env_.app ? env_.app->connectionLog().fileURL() : ConnectionLog::defaultFolder() / "connections.log";
}

void HostController::changed() {
    if (onChange) onChange();
}

void HostController::start() {
    if (started_) return;
    started_ = true;
    auto& app = *env_.app;
    config_ = app.config();
    server_ = &app.server();
    if (!remoteHostForPairing) remoteHostForPairing = [server = server_] { return server->remoteHostForPairing(); };
    if (!env_.liveActivityStatus) {
        env_.liveActivityStatus = [&app] {
            auto status = app.liveActivity().status();
            return LiveActivityStatus{status.summary, status.detail};
        };
    }

    if (!env_.notifications) observeStore(app.notifications());
    std::weak_ptr<bool> alive = alive_;
    auto post = env_.postToMain;
    // Raw `this` below: the controller lives as long as the process; `alive` guards the rest.
    app.onEvent = [this, alive, post](const ServerEvent& event) {
        post([this, alive, event] {
            if (alive.lock()) handle(event);
        });
    };
    // A connection log that cannot be written is said among the recent events too, when that changes.
    app.connectionLog().observeWriting([this, alive, post, file = app.connectionLog().fileURL()](
                                           const std::optional<std::string>& failure) {
        post([this, alive, failure, file] {
            if (!alive.lock()) return;
            addEvent(failure ? "连接日志 " + file.string() + " 写不进去（" + *failure + "），之后的记录会丢失，直到又能写入"
                             : "连接日志 " + file.string() + " 又能写入了");
        });
    });
    refreshStatus();
    // The start lines, the screens a crash left, the keep-awake assertion and the server. The
    // shell reads SIGTERM itself, so no crash-time handlers take it over.
    HostApp::StartOptions options;
    options.version = env_.version;
    options.build = env_.build;
    options.launchedByServiceManager = env_.launchedByLaunchd;
    options.installSignalHandlers = false;
    app.start(options);
    // What the settings files hold in vain, also among the panel's recent events.
    for (const auto& warning : app.settingsWarnings())
        hoststate::addEvent(state_, warning.panelText, Clock::system().wallNow(), shortTime);
    if (!app.settingsWarnings().empty()) changed();
}

void HostController::handle(const ServerEvent& event) {
    if (auto line = hoststate::apply(state_, event)) {
        hoststate::addEvent(state_, *line, Clock::system().wallNow(), shortTime);
    }
    changed();
}

void HostController::addEvent(std::string_view text) {
    hoststate::addEvent(state_, text, Clock::system().wallNow(), shortTime);
    changed();
}

void HostController::refreshStatus() {
    state_.wayland = waylandSession();
    SharedXDisplay* x = env_.app ? env_.app->xDisplay() : nullptr;
    state_.screenRecordingGranted = !state_.wayland && permissions::screenCaptureAllowed(x);
    state_.accessibilityGranted = !state_.wayland && permissions::inputInjectionAllowed(x);
    readLoginItem();
    if (state_.launchAtLoginNotSaved && env_.supervisor &&
        env_.clock->now() - lastWishSave_ >= LaunchSupervisor::wishRetryInterval) {
        lastWishSave_ = env_.clock->now();
        env_.supervisor->saveWishAgain();
        showWishSaved();
    }
    if (env_.liveActivityStatus) state_.liveActivity = env_.liveActivityStatus();
    changed();
}

// systemctl may take seconds to answer: read on the pool, one read at a time, and show the last
// known value meanwhile.
void HostController::readLoginItem() {
    if (!env_.loginItem || loginItemReading_) return;
    loginItemReading_ = true;
    std::weak_ptr<bool> alive = alive_;
    blocking::run([this, alive, item = env_.loginItem, post = env_.postToMain, generation = loginItemGeneration_] {
        auto status = item->status();
        post([this, alive, status, generation] {
            if (!alive.lock()) return;
            loginItemReading_ = false;
            if (generation != loginItemGeneration_ || status == state_.launchAgentStatus) return;
            state_.launchAgentStatus = status;
            // Done behind the panel's back (an install, the desktop's settings): nothing to explain.
            if (launchAtLoginWish_ && launchAtLogin() == *launchAtLoginWish_) state_.launchAtLoginProblem.reset();
            changed();
        });
    });
}

void HostController::startPairing() {
    state_.pairingError.reset();
    changed();
    auto* server = server_;
    auto port = config_.port;
    std::weak_ptr<bool> alive = alive_;
    // The look-ups run the Tailscale tool and may take seconds: off the UI thread.
    blocking::run([this, alive, server, port, post = env_.postToMain, address = tailscaleAddress,
                   dnsName = tailscaleDNSName, remoteHostOnQueue = remoteHostForPairing] {
        auto a = address();
        auto d = a ? dnsName() : std::nullopt;
        std::optional<RemoteHost> remote;
        if (server && remoteHostOnQueue) remote = server->queue().syncResult(remoteHostOnQueue);
        post([this, alive, a, d, remote, port] {
            if (alive.lock()) showPairing(a, d, remote, port);
        });
    });
}

void HostController::showPairing(std::optional<std::string> address, std::optional<std::string> dnsName,
                                 std::optional<RemoteHost> remoteHost, std::uint16_t port) {
    if (!address && !remoteHost) {
        state_.pairingError = hoststate::noPairingText(state_, config_);
        changed();
        return;
    }
    auto pending = store().beginPairing();
    std::optional<PairingLink> tailscale;
    if (address) {
        PairingLink link;
        link.hostName = computerName().value_or(fallbackComputerName);
        link.address = *address;
        link.dnsName = dnsName;
        link.port = port;
        link.pairingID = pending.key.identity;
        link.key = pending.key.secret;
        tailscale = link;
    }
    std::optional<RemotePairingLink> remote;
    if (remoteHost) {
        remote = RemotePairingLink{*remoteHost, pending.code};
    }
    state_.pairingLink = hoststate::pairingLinkText(tailscale, remote);
    state_.pairingOnlyRemote = !tailscale;
    state_.pairingQR = qrImage(state_.pairingLink, 240.0);
    state_.pairingExpiresAt = pending.expiresAt;
    changed();
}

void HostController::refreshPairing() {
    state_.pairedDevices = store().devices();
    auto pending = store().pending();
    if (!pending || pending->expiresAt <= Clock::system().wallNow()) {
        state_.pairingQR.reset();
        state_.pairingLink.clear();
        state_.pairingOnlyRemote = false;
        state_.pairingExpiresAt.reset();
    }
    changed();
}

void HostController::cancelPairing() { store().cancelPairing(); }

void HostController::removeDevice(const std::string& id) { store().removeDevice(id); }

std::optional<std::string> HostController::reviewPairingLink() const {
    std::optional<RemoteHost> remote;
    if (server_ && remoteHostForPairing) remote = server_->queue().syncResult(remoteHostForPairing);
    return hoststate::reviewPairingLink(config_, remote);
}

void HostController::copyReviewLink(const std::function<void(const std::string&)>& setClipboard) {
    auto link = reviewPairingLink();
    if (!link) return;
    setClipboard(*link);
    addEvent("已复制审核用配对链接");
}

void HostController::restoreDisplays() {
    if (server_) server_->disconnectAndRestore();
    addEvent("已在电脑上断开并恢复显示器");
}

void HostController::showWishSaved() {
    const auto& reason = env_.supervisor->wishNotSaved();
    auto text = reason ? std::optional(hoststate::launchAtLoginNotSaved(*reason, long(LaunchSupervisor::wishRetryInterval.count()))) : std::nullopt;
    if (text == state_.launchAtLoginNotSaved) return;
    bool wasUnsaved = state_.launchAtLoginNotSaved.has_value();
    state_.launchAtLoginNotSaved = std::move(text);
    if (reason) {
        addEvent("没能保存登录时自动启动的选择：" + *reason);
    } else if (wasUnsaved) {
        addEvent("已保存登录时自动启动的选择");
    }
    changed();
}

void HostController::setLaunchAtLogin(bool on) {
    lumetra::Status<std::string> outcome;
    if (env_.supervisor) {
        outcome = env_.supervisor->setLaunchAtLogin(on);
        lastWishSave_ = env_.clock->now();
        showWishSaved();
    }
    ++loginItemGeneration_;
    if (env_.loginItem) state_.launchAgentStatus = env_.loginItem->status();
    launchAtLoginWish_ = on;
    state_.launchAtLoginProblem.reset();
    // The switch shows what the next login will do; when that is not what was asked, say why.
    bool shown = launchAtLogin();
    if (shown != on && state_.launchAgentStatus != LoginItem::Status::requiresApproval &&
        !(!on && env_.launchedByLaunchd)) {  // the copy started for the hand-over does the disabling
        if (env_.supervisor && !env_.supervisor->installed()) {
            state_.launchAtLoginProblem =
                std::string(on ? hoststate::launchAtLoginNeedsInstall : hoststate::launchAtLoginOffNeedsInstall);
        } else if (!outcome.ok()) {
            state_.launchAtLoginProblem = hoststate::launchAtLoginFailed(on, outcome.error());
        } else {
            state_.launchAtLoginProblem = on ? std::string(hoststate::launchAtLoginNotEffective)
                                             : hoststate::launchAtLoginFailed(false, "下次登录仍会启动 App");
        }
    }
    changed();
}

void HostController::quit() {
    if (env_.quitApplication) env_.quitApplication();
}

void HostController::logQuit() {
    if (!env_.app) return;
    // The rendezvous agent's last lines come before the marker, and none after it.
    env_.app->detachFromServer();
    env_.app->logQuit();  // returns once the line is in the file, or the run's marker says it ended cleanly
}

void HostController::lockOnQuit() {
    if (server_) server_->queue().sync([server = server_] { server->lockIfNeededOnQuit(); });
    displayrestore::restoreOwn();
}

}  // namespace lumetra
