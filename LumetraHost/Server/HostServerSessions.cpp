// The server's sessions: set-up and wiring, the one active session, the privacy screen from its
// options, the start and end reports, the end rules with the 20-second grace after a dropped
// connection, disconnect-and-restore, and the lock.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraHost/Session/HostSession.hpp"
#include "LumetraNet/Agent/HostAgent.hpp"
#include "LumetraNet/Path/PathText.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/ScreenLock/ScreenLock.hpp"

namespace lumetra {

using namespace std::chrono_literals;

void HostServer::setUpSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress,
                              std::optional<std::string> fixedPath, std::function<void()> releaseAction,
                              std::optional<std::string> device) {
    LUMETRA_ASSERT_ON(*queue_);
    capAwaitingHello(peerAddress);
    auto sessionEnvironment = env_.sessions;
    auto session = HostSession::create(std::move(connection), peer, peerAddress, config_, std::move(fixedPath),
                                       std::move(sessionEnvironment), std::move(device));
    auto startedAt = std::make_shared<Clock::TimePoint>(env_.clock->now());
    pendingSessions_[session.get()] = session;
    awaitingHello_.push_back(session);
    std::weak_ptr<HostServer> weak = weak_from_this();
    std::weak_ptr<HostSession> weakSession = session;

    session->onHello = [weak, weakSession, startedAt](HostSession&) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSession, startedAt] {
            auto server = running(weak);
            auto s = weakSession.lock();
            if (!server || !s) return;
            *startedAt = server->env_.clock->now();
            server->sessionDidStart(s);
        });
    };
    // On the session queue: the hello taken last is the one that wins (sessionDidStart).
    session->numberHello = [weak]() -> std::uint64_t {
        auto self = weak.lock();
        return self ? ++self->hellosTaken_ : 0;
    };
    session->unpairedRefusal = [weak](const std::string& device) -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self || self->isPaired(device)) return std::nullopt;
        return localized(HostAgent::notPairedText);
    };
    session->onOptionsChanged = [weak, weakSession](HostSession&) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSession] {
            auto server = running(weak);
            auto s = weakSession.lock();
            if (server && s) server->sessionOptionsChanged(*s);
        });
    };
    session->onClose = [weak, peerAddress, startedAt, releaseAction](HostSession& s,
                                                                     const std::optional<std::string>& reason) {
        // The release action runs on the session queue, before the server hears of the close.
        if (releaseAction) releaseAction();
        auto self = weak.lock();
        if (!self) return;
        auto keep = s.shared_from_this();
        self->queue_->async([weak, keep, reason, peerAddress, startedAt] {
            if (auto server = running(weak)) server->sessionDidClose(keep, reason, peerAddress, *startedAt);
        });
    };
    // On the server queue too, so that no event comes after stop().
    session->onStats = [weak](const std::string& line) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, line] {
            if (auto server = running(weak)) server->raise(serverevent::Stats{line});
        });
    };
    session->start();
}

void HostServer::capAwaitingHello(const std::string& peerAddress) {
    std::erase_if(awaitingHello_, [](const std::weak_ptr<HostSession>& w) {
        auto s = w.lock();
        return !s || s->saidHello();
    });
    auto dropOldest = [this](auto matches) {
        for (auto it = awaitingHello_.begin(); it != awaitingHello_.end(); ++it) {
            auto s = it->lock();
            if (!s || !matches(*s)) continue;
            s->dropBeforeHello("too many connections waiting for hello");
            awaitingHello_.erase(it);
            return;
        }
    };
    size_t fromAddress = std::count_if(awaitingHello_.begin(), awaitingHello_.end(), [&](auto& w) {
        auto s = w.lock();
        return s && s->peerAddress() == peerAddress;
    });
    if (fromAddress >= maxAwaitingHelloPerAddress)
        dropOldest([&](const HostSession& s) { return s.peerAddress() == peerAddress; });
    if (awaitingHello_.size() >= maxAwaitingHello) dropOldest([](const HostSession&) { return true; });
}

// A removed phone's key no longer opens the listener nor the agent's door; its live sessions,
// over TLS or through the rendezvous service, end too, told what its next try would be told.
void HostServer::endSessionsOfRemovedPhones() {
    auto paired = pairedIDs();
    for (const auto& [raw, session] : pendingSessions_)
        session->endUnlessPaired(paired, localized(HostAgent::notPairedText));
    // A removed phone that dropped gets no grace to come back: the screens are given back now.
    if (!pendingEndSession_) return;
    auto device = pendingEndSession_->device();
    if (!device || std::find(paired.begin(), paired.end(), *device) != paired.end()) return;
    auto session = pendingEndSession_;
    const bool locks = pendingEndLocks_;
    cancelPendingEnd();
    log("paired phone " + session->peer() + " removed while it could still come back: its grace ends now");
    session->releaseDisplayNow();
    restoreScreens(locks);
}

void HostServer::restoreScreens(bool lock) {
    std::weak_ptr<HostServer> weak = weak_from_this();
    setPrivacyScreen(false, lock ? std::function<void()>([weak] {
        if (auto s = weak.lock()) s->lockMac();
    })
                                 : nullptr);
}

void HostServer::cancelPendingEnd() {
    if (pendingEndSession_) pendingEnd_.cancel();
    pendingEndSession_.reset();
}

std::vector<std::string> HostServer::pairedIDs() const {
    std::vector<std::string> paired;
    for (const auto& device : env_.pairingStore->devices()) paired.push_back(device.id);
    return paired;
}

bool HostServer::isPaired(const std::string& device) const {
    LockGuard guard(storeLock_);
    if (!store_) return true;
    auto devices = store_->devices();
    return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == device; });
}

void HostServer::setPrivacyScreen(bool on, std::function<void()> completion) {
    if (env_.setPrivacyScreen) {
        env_.setPrivacyScreen(on, std::move(completion));
    } else if (completion) {
        completion();
    }
}

void HostServer::releaseVirtualDisplayNow() {
    if (env_.releaseVirtualDisplay) env_.releaseVirtualDisplay();
}

void HostServer::sessionDidStart(const std::shared_ptr<HostSession>& session) {
    // A phone removed after its own hello was judged: refused before it touches the session
    // that runs, the grace of a dropped one, the privacy screen or the reports.
    if (auto device = session->device(); device && !isPaired(*device)) {
        refusedAtHello_.insert(session.get());
        session->endUnpaired(localized(HostAgent::notPairedText));
        return;
    }
    // Sessions reach this after their video set-up, which takes its own time, so a newer phone
    // may arrive first: the hello taken last wins, whichever comes here first. Only a newer
    // session that is still active does; one whose phone has gone leaves the older one to run.
    if (activeSession_ && session->helloNumber() < activeSession_->helloNumber()) {
        log_.notice("session from " + session->peer() + " replaced by a newer hello before it started");
        session->replace();
        return;
    }
    cancelPendingEnd();
    if (activeSession_ && activeSession_ != session) activeSession_->replace();
    activeSession_ = session;
    setPrivacyScreen(session->options().contains(SessionOptions::privacyScreen), nullptr);
    log_.notice("session started: " + session->peer());
    log("session started: " + session->peer() + " (" + session->peerAddress() + ")");
    raise(serverevent::SessionStarted{session->peer()});
}

void HostServer::sessionOptionsChanged(HostSession& session) {
    if (activeSession_.get() != &session) return;
    setPrivacyScreen(session.options().contains(SessionOptions::privacyScreen), nullptr);
}

void HostServer::sessionDidClose(const std::shared_ptr<HostSession>& session, const std::optional<std::string>& reason,
                                 const std::string& peerAddress, Clock::TimePoint startedAt) {
    pendingSessions_.erase(session.get());
    if (refusedAtHello_.erase(session.get())) {
        log("connection from " + peerAddress + " refused at hello: " + reason.value_or("closed"));
    } else if (session->saidHello()) {
        const std::string why = reason.value_or("closed");
        log_.notice("session ended: " + session->peer() + ": " + why);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now() - startedAt).count();
        log("session ended after " + std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s: " +
            session->peer() + ": " + why);
        raise(serverevent::SessionEnded{session->peer(), reason});
        sessionDidEnd(session);
        // The session's capture and encoder are gone by then; without this their buffers stay
        // mapped in the allocator for as long as the host runs.
        queue_->after(3s, [] { blocking::run(releaseFreeMemory); });
    } else if (session->tlsFailed()) {
        log("rejected " + peerAddress + ": " + reason.value_or("TLS"));
        raise(serverevent::Rejected{peerAddress + "：TLS 认证失败（未配对）"});
    } else {
        // Closes before hello (probes, protocol errors, the hello deadline, pairing) leave a
        // line too, so that every connection's end can be told from the log.
        log("connection from " + peerAddress + " closed before hello: " + reason.value_or("closed"));
    }
}

void HostServer::sessionDidEnd(const std::shared_ptr<HostSession>& session) {
    if (activeSession_ != session) return;
    activeSession_.reset();
    bool locks = session->options().contains(SessionOptions::lockOnEnd);
    std::weak_ptr<HostServer> weak = weak_from_this();
    switch (session->endKind()) {
        case HostSession::EndKind::dropped:
            pendingEndLocks_ = locks;
            pendingEndSession_ = session;
            pendingEnd_ = queue_->after(20s, [weak] {
                auto self = running(weak);
                if (!self || !self->pendingEndSession_) return;
                bool lock = self->pendingEndLocks_;
                self->cancelPendingEnd();
                self->restoreScreens(lock);
            });
            break;
        case HostSession::EndKind::userEnded:
        case HostSession::EndKind::idle:
        case HostSession::EndKind::failed:
        case HostSession::EndKind::unpaired:
            restoreScreens(locks);
            break;
        case HostSession::EndKind::endedOnMac:
            setPrivacyScreen(false, nullptr);
            break;
        case HostSession::EndKind::replaced:
        case HostSession::EndKind::paired:
            break;
    }
}

void HostServer::disconnectAndRestore() {
    queue_->async([self = shared_from_this()] {
        if (self->stopped_) return;
        self->cancelPendingEnd();
        self->setPrivacyScreen(false, nullptr);
        if (self->activeSession_) {
            std::weak_ptr<HostServer> weak = self;
            self->activeSession_->endFromMac([weak] {
                if (auto s = weak.lock()) s->releaseVirtualDisplayNow();
            });
        } else {
            self->releaseVirtualDisplayNow();
        }
    });
}

void HostServer::lockIfNeededOnQuit() {
    LUMETRA_ASSERT_ON(*queue_);
    bool lock = activeSession_ ? activeSession_->options().contains(SessionOptions::lockOnEnd)
                               : pendingEndSession_ && pendingEndLocks_;
    if (lock) lockMac();
}

namespace {
// The desktop's own locker, for sessions that logind cannot lock (no seat, or no locker
// listening for logind's signal).
std::optional<std::string> findScreensaverTool() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / "xdg-screensaver";
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}
}  // namespace

void HostServer::lockMac() {
    auto status = env_.lockScreen ? env_.lockScreen() : lockScreen();
    if (status) {
        log("locked the screen");
        return;
    }
    std::string why = status.error();
    if (!env_.lockScreen) {
        if (auto tool = findScreensaverTool()) {
            ProcessOptions options;
            options.executable = *tool;
            options.arguments = {"lock"};
            options.timeout = 5s;
            auto outcome = runProcess(options);
            if (outcome && outcome->exited && outcome->exitStatus == 0) {
                log("locked the screen with xdg-screensaver");
                return;
            }
            why += "; xdg-screensaver lock failed";
        }
    }
    log_.error("could not lock the screen: " + why);
    log("could not lock the screen: " + why);
}

}  // namespace lumetra
