// Session set-up and the close report, for the stand-in session. The full session with its
// end rules and lock replaces this file.
#include "LumetraHost/ConnectionLog.hpp"
#include "LumetraHost/HostServer.hpp"
#include "LumetraHost/MinimalSession.hpp"
#include "LumetraHost/PairingStore.hpp"

namespace lumetra {

void HostServer::setUpSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress) {
    auto session = MinimalSession::create(std::move(connection), std::move(peer), std::move(peerAddress),
                                          *env_.pairingStore, *env_.connectionLog);
    auto startedAt = std::make_shared<Clock::TimePoint>(env_.clock->now());
    pendingSessions_[session.get()] = session;
    std::weak_ptr<HostServer> weak = weak_from_this();
    session->onHello = [weak, startedAt](MinimalSession& s) {
        auto self = weak.lock();
        if (!self) return;
        std::weak_ptr<MinimalSession> which = s.weak_from_this();
        self->queue_->async([weak, which, startedAt] {
            auto server = weak.lock();
            auto session = which.lock();
            if (!server || !session) return;
            *startedAt = server->env_.clock->now();
            server->log_.notice("session started: " + session->peer());
            server->log("session started: " + session->peer() + " (" + session->peerAddress() + ")");
            server->raise(serverevent::SessionStarted{session->peer()});
        });
    };
    session->onClose = [weak, startedAt](MinimalSession& s, const std::optional<std::string>& reason) {
        auto self = weak.lock();
        if (!self) return;
        auto keep = s.shared_from_this();
        self->queue_->async([weak, keep, reason, startedAt] {
            if (auto server = weak.lock()) server->sessionDidClose(*keep, reason, *startedAt);
        });
    };
    session->start();
}

void HostServer::sessionDidClose(MinimalSession& session, const std::optional<std::string>& reason,
                                 Clock::TimePoint startedAt) {
    auto keep = pendingSessions_[&session];
    pendingSessions_.erase(&session);
    if (session.saidHello()) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now() - startedAt).count();
        const std::string why = reason.value_or("closed");
        log_.notice("session ended: " + session.peer() + ": " + why);
        log("session ended after " + std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) +
            "s: " + session.peer() + ": " + why);
        raise(serverevent::SessionEnded{session.peer(), reason});
    } else if (session.tlsFailed()) {
        log("rejected " + session.peerAddress() + ": " + reason.value_or("TLS"));
        raise(serverevent::Rejected{session.peerAddress() + "：TLS 认证失败（未配对）"});
    }
}

}  // namespace lumetra
