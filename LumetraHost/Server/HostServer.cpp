#include "LumetraHost/Server/HostServer.hpp"

#include "LumetraNet/Agent/HostAgent.hpp"

#include <cassert>

#include "LumetraCore/AccessPolicy.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraCore/Tailnet.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "LumetraNet/Tls/LumetraTLS.hpp"

namespace lumetra {

namespace {

using namespace std::chrono_literals;

constexpr auto refreshInterval = 5s;
constexpr auto firstRetryAfterFailure = 500ms;
constexpr auto longestRetryAfterFailure = 30s;
constexpr const char* waitingForTailscale = "no Tailscale address; waiting for Tailscale";
constexpr auto ownWhoisTimeout = 15s;
constexpr auto peerWhoisTimeout = 5s;

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

Result<TailscaleWhois, std::string> parseWhois(const TailscaleCLI::Outcome& outcome) {
    if (!outcome) return fail(outcome.error().description());
    return TailscaleWhois::parse(*outcome);
}

}  // namespace

Clock::Duration HostServer::listenRetryDelay(int failures) {
    Clock::Duration delay = firstRetryAfterFailure;
    for (int i = 1; i < failures && delay < longestRetryAfterFailure; ++i) delay *= 2;
    return std::min<Clock::Duration>(delay, longestRetryAfterFailure);
}

std::shared_ptr<HostServer> HostServer::create(HostConfig config, Environment environment) {
    return std::shared_ptr<HostServer>(new HostServer(std::move(config), std::move(environment)));
}

HostServer::HostServer(HostConfig config, Environment environment)
    : config_(std::move(config)),
      env_(std::move(environment)),
      queue_(SerialQueue::create("dev.lumetra.host.server", *env_.clock)) {
    assert(env_.pairingStore && env_.connectionLog && "HostServer needs its pairing store and connection log");
    LockGuard guard(storeLock_);
    store_ = env_.pairingStore;
    if (!env_.ownTailscaleAddress) env_.ownTailscaleAddress = [] { return TailscaleCLI::tailscaleIPv4(); };
    assert(env_.sessions.complete() && "HostServer needs every session service");
}

HostServer::~HostServer() {
    if (agent_) agent_->stop();
}

void HostServer::start() {
    std::weak_ptr<HostServer> weak = weak_from_this();
    if (env_.notifications) pairingObserver_ = env_.notifications->observe(std::string(pairingStoreDidChange), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak] {
            if (auto server = running(weak)) {
                server->keysGeneration_ += 1;
                server->refreshListener();
                server->endSessionsOfRemovedPhones();
            }
        });
    });
    queue_->async([weak] {
        if (auto self = running(weak)) self->startOnQueue();
    });
}

void HostServer::stop() {
    pairingObserver_.reset();
    {
        // A session's hello may still ask about its phone; the store may go once this returns.
        LockGuard guard(storeLock_);
        store_ = nullptr;
    }
    queue_->sync([this] {
        stopped_ = true;
        tearDownListener();
        timer_.reset();
        cancelPendingEnd();
        onEvent = nullptr;
    });
}

std::shared_ptr<HostServer> HostServer::running(const std::weak_ptr<HostServer>& weak) {
    auto self = weak.lock();
    return self && !self->stopped_ ? self : nullptr;
}

void HostServer::startOnQueue() {
    if (!config_.allowedLoginNames.empty()) raise(serverevent::AllowedLogins{config_.allowedLoginNames});
    std::weak_ptr<HostServer> weak = weak_from_this();
    timer_ = queue_->repeating(refreshInterval, [weak] {
        if (auto self = running(weak)) self->refreshListener();
    });
    refreshListener();  // the first check runs at once
    if (config_.rendezvous) startRendezvous();
}

std::vector<std::string> HostServer::effectiveLogins() const {
    if (!config_.allowedLoginNames.empty()) return config_.allowedLoginNames;
    if (ownLoginName_) return {*ownLoginName_};
    return {};
}

void HostServer::raise(ServerEvent event) {
    if (onEvent) onEvent(event);
}

void HostServer::log(const std::string& line) { env_.connectionLog->write(line); }

size_t HostServer::pairedCount() const { return env_.pairingStore->devices().size(); }

void HostServer::refreshListener() {
    auto own = env_.ownTailscaleAddress();
    if (config_.allowedLoginNames.empty() && !ownLoginName_ && own) learnOwnLogin(*own);

    std::optional<std::string> target;
    if (config_.allowLoopbackForTesting) {
        target = "127.0.0.1";
    } else {
        target = own;
    }
    const bool keyed = config_.requirePairing && !config_.allowLoopbackForTesting;

    if (target) {
        // A failed listener is retried when its pause is over, not at every check meanwhile.
        if (!boundAddress_ && listenRetryPending_ && listenRetryHost_ == *target) return;
        bool rebuild = !boundAddress_ || *boundAddress_ != *target ||
                       (keyed && keysGeneration_ != boundKeysGeneration_);
        if (!rebuild) return;
        // Same address, new keys: the socket stays, so a phone that connects the moment its
        // pairing ends is neither reset nor refused while a new socket would be bound.
        if (listener_ && boundAddress_ == target && keyed && replaceListenerKeys(*target)) return;
        tearDownListener();
        auto made = makeListener(*target);
        if (!made) {
            const std::string line = "listen on " + *target + " failed: " + made.error().text;
            if (listenerState_.changedTo(line)) {
                log_.error(line);
                raise(serverevent::Listening{std::nullopt, line});
            }
        }
        return;
    }
    if (boundAddress_ || config_.requirePairing) {
        tearDownListener();
        if (listenerState_.changedTo(waitingForTailscale)) {
            log(waitingForTailscale);
            raise(serverevent::Listening{std::nullopt, waitingForTailscale});
        }
    }
}

// Runs off the queue (the tool may hang up to its deadline); at most one at a time. Tailscale
// peers that arrive meanwhile wait for it, as they would behind a lookup run on the queue.
void HostServer::learnOwnLogin(const std::string& ownAddress) {
    if (ownWhoisRunning_) return;
    ownWhoisRunning_ = true;
    std::weak_ptr<HostServer> weak = weak_from_this();
    TailscaleCLI::runTailscaleAsync({"whois", "--json", ownAddress}, ownWhoisTimeout, queue_,
                                    [weak](TailscaleCLI::Outcome outcome) {
                                        auto self = running(weak);
                                        if (!self) return;
                                        self->ownWhoisRunning_ = false;
                                        self->ownLoginLookedUp(outcome);
                                        auto waiting = std::move(self->waitingForOwnLogin_);
                                        self->waitingForOwnLogin_.clear();
                                        for (auto& [connection, address] : waiting) {
                                            self->checkPeer(std::move(connection), address);
                                        }
                                    });
}

void HostServer::ownLoginLookedUp(const TailscaleCLI::Outcome& outcome) {
    if (ownLoginName_) return;
    auto whois = parseWhois(outcome);
    if (!whois) {
        if (ownWhoisFailure_.changedTo(whois.error())) log_.error("whois for own address failed: " + whois.error());
        if (!reportedOwnWhoisFailure_) {
            reportedOwnWhoisFailure_ = true;
            log("whois for this computer failed, so every connection is refused until it works: " + whois.error());
        }
        return;
    }
    ownLoginName_ = whois->loginName;
    auto logins = effectiveLogins();
    log_.notice("allowed logins: " + joined(logins, ", "));
    log("allowed logins: " + joined(logins, ", "));
    raise(serverevent::AllowedLogins{logins});
}

void HostServer::tearDownListener() {
    if (listener_) listener_->cancel();
    listener_.reset();
    boundAddress_.reset();
}

Status<Connection::Error> HostServer::makeListener(const std::string& host) {
    const bool keyed = config_.requirePairing && !config_.allowLoopbackForTesting;
    std::optional<LumetraTLS::Context> tls;
    if (keyed) {
        auto context = LumetraTLS::parameters(env_.pairingStore->pskKeys());
        if (!context) return fail(Connection::Error{context.error().description, true});
        tls.emplace(std::move(context.value()));
    }
    auto made = Listener::create(host, config_.port, tls ? tls->native() : nullptr, queue_);
    if (!made) return fail(made.error());
    auto listener = std::move(made.value());
    std::weak_ptr<HostServer> weak = weak_from_this();
    const Listener* which = listener.get();
    listener->setStateHandler([weak, which, host](Listener::State state, const std::optional<Connection::Error>& error) {
        if (auto self = running(weak)) self->listenerStateChanged(state, error, which, host);
    });
    listener->setNewConnectionHandler([weak](std::unique_ptr<Connection> connection) {
        if (auto self = running(weak)) self->accept(std::move(connection));
    });
    listener_ = std::move(listener);
    boundAddress_ = host;
    boundKeysGeneration_ = keysGeneration_;
    listener_->start();
    return {};
}

bool HostServer::replaceListenerKeys(const std::string& host) {
    auto context = LumetraTLS::parameters(env_.pairingStore->pskKeys());
    if (!context) return false;
    listener_->replaceTls(context->native());
    boundKeysGeneration_ = keysGeneration_;
    listenerStateChanged(Listener::State::ready, std::nullopt, listener_.get(), host);
    return true;
}

void HostServer::listenerStateChanged(Listener::State state, const std::optional<Connection::Error>& error,
                                      const Listener* which, const std::string& host) {
    const bool current = listener_.get() == which;
    const std::string port = std::to_string(current && listener_->port() ? listener_->port() : config_.port);
    if (state == Listener::State::ready) {
        std::string line = "listening on " + host + ":" + port;
        if (config_.requirePairing && !config_.allowLoopbackForTesting) {
            line += " (TLS, " + std::to_string(pairedCount()) + " paired)";
        } else {
            line += " (no TLS)";
        }
        log(line);
        if (current) {
            listenFailures_ = 0;
            listenerState_.changedTo(line);
        }
        raise(serverevent::Listening{host + ":" + port});
        return;
    }
    // Retried after a pause that doubles up to 30 s; the address and the port are named
    // when the outcome changes, not at every attempt.
    const std::string text = error ? error->text : "unknown error";
    const std::string line = "listening on " + host + ":" + port + " failed: " + text;
    const bool changed = listenerState_.changedTo(line);
    if (changed) {
        log_.error("listener failed: " + host + ":" + port + ": " + text);
        log(line);
    }
    if (current) listener_->cancel();
    if (boundAddress_ == host) {
        listener_.reset();
        boundAddress_.reset();
        if (listenRetryHost_ != host) listenFailures_ = 0;  // a new address starts at the short pause
        listenFailures_ += 1;
        listenRetryPending_ = true;
        listenRetryHost_ = host;
        const int retry = ++listenRetries_;
        std::weak_ptr<HostServer> weak = weak_from_this();
        queue_->after(listenRetryDelay(listenFailures_), [weak, retry] {
            auto self = running(weak);
            if (!self || retry != self->listenRetries_) return;  // a later failure waits a pause of its own
            self->listenRetryPending_ = false;
            self->refreshListener();
        });
    }
    if (changed) raise(serverevent::Listening{std::nullopt, line});
}

void HostServer::accept(std::unique_ptr<Connection> connection) {
    auto address = TailscaleCLI::hostString(connection->remoteAddress());
    if (!address) {
        connection->cancel();
        return;
    }
    if (config_.allowLoopbackForTesting && Tailnet::isLoopback(*address)) {
        setUpSession(std::move(connection), "本机（测试模式）", *address);
        return;
    }
    if (!Tailnet::isTailscaleIPv4(*address)) {
        reject(std::move(connection), *address, "不是 Tailscale 地址");
        return;
    }
    if (ownWhoisRunning_ && waitingForOwnLogin_.size() < maxWaitingWhois) {
        waitingForOwnLogin_.emplace_back(std::move(connection), *address);
        return;
    }
    checkPeer(std::move(connection), *address);
}

void HostServer::checkPeer(std::unique_ptr<Connection> connection, const std::string& address) {
    auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
    if (whoisRunning_ >= maxConcurrentWhois) {
        if (whoisWaiting_.size() >= maxWaitingWhois) {
            reject(std::move(*held), address, "whois 失败：too many connections are waiting for whois");
            return;
        }
        whoisWaiting_.push_back({held, address, effectiveLogins(), config_.allowedNodeNames});
        return;
    }
    verifyPeer(held, address, effectiveLogins(), config_.allowedNodeNames);
}

// The tool runs on a thread of its own; the answer comes back to the queue. The policy is the
// one of accept time.
void HostServer::verifyPeer(std::shared_ptr<std::unique_ptr<Connection>> connection, std::string address,
                            std::vector<std::string> logins, std::vector<std::string> nodes) {
    whoisRunning_ += 1;
    std::weak_ptr<HostServer> weak = weak_from_this();
    AccessPolicy policy{std::move(logins), std::move(nodes)};
    TailscaleCLI::runTailscaleAsync({"whois", "--json", address}, peerWhoisTimeout, queue_,
                                    [weak, connection, address, policy](TailscaleCLI::Outcome outcome) {
                                        auto self = running(weak);
                                        if (!self) return;
                                        self->whoisFinished();
                                        self->admit(std::move(*connection), address, policy, parseWhois(outcome));
                                    });
}

void HostServer::whoisFinished() {
    whoisRunning_ -= 1;
    if (whoisWaiting_.empty()) return;
    auto next = std::move(whoisWaiting_.front());
    whoisWaiting_.pop_front();
    verifyPeer(next.connection, next.address, std::move(next.logins), std::move(next.nodes));
}

void HostServer::admit(std::unique_ptr<Connection> connection, const std::string& address, const AccessPolicy& policy,
                       const Result<TailscaleWhois, std::string>& whois) {
    if (!whois) {
        reject(std::move(connection), address, "whois 失败：" + whois.error());
        return;
    }
    if (!policy.permits(*whois)) {
        reject(std::move(connection), address, whois->nodeName + " · " + whois->loginName + " 不在允许列表");
        return;
    }
    setUpSession(std::move(connection), whois->nodeName + " · " + whois->loginName, address);
}

void HostServer::reject(std::unique_ptr<Connection> connection, const std::string& peer, const std::string& reason) {
    log_.notice("rejected " + peer + ": " + reason);
    log("rejected " + peer + ": " + reason);
    // The connection keeps itself until its error message went out; then it is dropped, which
    // cancels it. A TLS peer without a key never gets that far and is dropped on failure.
    auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
    auto frame = framed(msg::Error{ErrorCode::unauthorized, "未授权"});
    auto* raw = held->get();
    raw->start(queue_, [held, frame](Connection::State state, const std::optional<Connection::Error>&) {
        if (!*held) return;
        if (state == Connection::State::ready && frame) {
            (*held)->send(frame.value(), [held](const std::optional<Connection::Error>&) { held->reset(); });
        } else if (state != Connection::State::ready) {
            held->reset();
        }
    });
    raise(serverevent::Rejected{peer + "：" + reason});
}

}  // namespace lumetra
