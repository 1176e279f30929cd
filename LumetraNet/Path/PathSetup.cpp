#include "LumetraNet/Path/PathSetup.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "LumetraNet/Path/PathText.hpp"

namespace lumetra {

using Type = StunMessage::AttributeType;

namespace {

// The host on each port in turn; the first failure ends it.
void resolveAll(std::string host, std::vector<std::uint16_t> ports, size_t index, std::vector<SocketAddress> found,
                std::shared_ptr<SerialQueue> queue, std::function<void(Result<std::vector<SocketAddress>, NetError>)> done) {
    if (index == ports.size()) return done(std::move(found));
    auto port = ports[index];
    resolve(host, port, queue, [=](Result<SocketAddress, NetError> address) mutable {
        if (!address) return done(fail(address.error()));
        found.push_back(*address);
        resolveAll(host, ports, index + 1, found, queue, done);
    });
}

bool isTurnPath(const DatagramProxy::Path& path) { return std::holds_alternative<DatagramProxy::Turn>(path); }

}  // namespace

// One relay being set up: the main one on the network socket and channel 0x4000, or the backup
// on a relay socket of its own and channel 0x4001.
struct PathSetup::RelayPlan {
    bool backup = false;
    TurnCredentials credentials;
    SignalPipe signal;
    std::shared_ptr<TurnClient> client;
    std::string key() const { return backup ? "relay2" : "relay"; }
    std::uint16_t channel() const { return backup ? backupChannel : mainChannel; }
    Clock::Duration wait() const { return backup ? Clock::Duration(backupRelayWait) : Clock::Duration(relayWait); }
    const char* peerHasNone() const {
        return backup ? "the other side has no backup relay" : "the other side has no TURN relay";
    }
};

// A relay route's upkeep loop; cancelled by the shut-down.
struct PathSetup::Upkeep {
    bool cancelled = false;  // on the queue
    TimerHandle timer;
    std::function<void()> round;  // waits 240 s, renews, and starts again
};

PathSetup::Settings PathSetup::Settings::fromEnvironment() {
    Settings settings;
    settings.forceTurn = std::getenv("LUMETRA_FORCE_TURN") != nullptr;
    settings.testBreakAfter = parseSeconds(std::getenv("LUMETRA_TEST_BREAK_AFTER"));
    return settings;
}

std::optional<double> PathSetup::Settings::parseSeconds(const char* text) {
    if (!text || !*text) return std::nullopt;
    double value = 0;
    const char* end = text + std::strlen(text);
    auto result = std::from_chars(text, end, value);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

Result<std::shared_ptr<PathSetup>, NetError> PathSetup::create(Settings settings, Clock& clock) {
    auto queue = SerialQueue::create("dev.lumetra.path", clock);
    auto proxy = DatagramProxy::create(queue);
    if (!proxy) return fail(proxy.error());
    std::shared_ptr<PathSetup> path(new PathSetup(std::move(settings), queue, *proxy));
    path->installCallbacks();
    return path;
}

PathSetup::PathSetup(Settings settings, std::shared_ptr<SerialQueue> queue, std::shared_ptr<DatagramProxy> proxy)
    : settings_(std::move(settings)),
      queue_(std::move(queue)),
      proxy_(std::move(proxy)),
      puncher_(Puncher::create(proxy_, queue_)),
      binder_(StunBinder::create(queue_)),
      started_(queue_->clock().now()),
      monitorStarted_(started_) {
    if (settings_.forceTurn) puncher_->mayCheck = [](const SocketAddress&) { return false; };
}

PathSetup::~PathSetup() {
    for (auto& upkeep : maintenance_) upkeep->timer.cancel();
}

void PathSetup::installCallbacks() {
    std::weak_ptr<PathSetup> weak = weak_from_this();
    // Posted like the proxy's own; the ports are not known to anyone yet.
    queue_->async([weak, proxy = proxy_] {
        proxy->onOtherDatagram = [weak](ByteView data, const SocketAddress& from) {
            if (auto self = weak.lock()) self->handleOtherDatagram(data, from);
        };
        proxy->onRelayedStun = [weak](ByteView data, const DatagramProxy::Path& path) {
            if (auto self = weak.lock()) self->handleRelayedStun(data, path);
        };
    });
}

void PathSetup::handleOtherDatagram(ByteView data, const SocketAddress& from) {
    auto message = StunMessage::decode(data);
    if (message && message->method == StunMessage::Method::binding &&
        message->messageClass == StunMessage::Class::success && handleProbeAnswer(*message, data))
        return;
    if (puncher_->handle(data, from)) return;
    binder_->handle(data);
}

// Gathering.

void PathSetup::gather(Gathered done) {
    queue_->async([self = shared_from_this(), done = std::move(done)] {
        auto hosts = hostCandidates(self->proxy_->network()->localAddress().port);
        std::weak_ptr<PathSetup> weak = self;
        resolve(self->settings_.stunHost, self->settings_.stunPort, self->queue_,
                    [weak, hosts, done](Result<SocketAddress, NetError> server) {
                        auto self = weak.lock();
                        if (!self || !server) return done(hosts);
                        self->binder_->binding(self->proxy_, *server, StunBinder::Done([hosts, done](StunBinder::Outcome mapped) {
                            auto list = hosts;
                            if (mapped) list.push_back({*mapped, "srflx"});
                            done(std::move(list));
                        }));
                    });
    });
}

// The race.

void PathSetup::establish(std::string remoteUfrag, std::string remotePassword, std::vector<Candidate> remoteCandidates,
                          std::optional<TurnCredentials> turnCredentials, SignalPipe signal, Established done) {
    queue_->async([self = shared_from_this(), u = std::move(remoteUfrag), p = std::move(remotePassword),
                   c = std::move(remoteCandidates), t = std::move(turnCredentials), signal = std::move(signal),
                   done = std::move(done)]() mutable {
        std::weak_ptr<PathSetup> weak = self;
        auto after = [weak, signal, done](Result<Choice, NetError> outcome) {
            if (auto path = weak.lock()) {
                path->afterChoice(std::move(outcome), signal, done);
            } else {
                done(fail(outcome ? NetError(localized("连接已关闭")) : outcome.error()));
            }
        };
        self->startRace(std::move(u), std::move(p), std::move(c), std::move(t), signal, std::move(after));
    });
}

void PathSetup::startRace(std::string remoteUfrag, std::string remotePassword, std::vector<Candidate> remoteCandidates,
                          std::optional<TurnCredentials> turnCredentials, SignalPipe signal, ChoiceDone choice) {
    started_ = queue_->clock().now();
    choice_ = std::move(choice);
    remoteUfrag_ = remoteUfrag;
    remotePassword_ = remotePassword;
    if (closed_) {
        resume(fail(NetError(localized("连接已关闭"))));
        return;
    }
    if (!turnCredentials) {
        turnFailed_ = true;
        turnError_ = localized("会合服务没有给 TURN 凭据");
    }
    std::weak_ptr<PathSetup> weak = weak_from_this();
    queue_->async([weak, u = std::move(remoteUfrag), p = std::move(remotePassword), c = std::move(remoteCandidates)] {
        auto self = weak.lock();
        if (!self) return;
        self->puncher_->start(u, p, c, punchTimeout, [weak](std::optional<Candidate> selected) {
            if (auto s = weak.lock()) s->directFinished(selected);
        });
    });
    if (!turnCredentials) {
        // The peer's relay set-up learns at once that this side has none.
        if (signal.send) signal.send({{"relay", false}}, [](Status<NetError>) {});
    } else {
        setUpTurn(*turnCredentials, std::move(signal));
    }
}

void PathSetup::resume(Result<Choice, NetError> outcome) {
    auto choice = std::move(choice_);
    choice_ = nullptr;
    if (choice) choice(std::move(outcome));
}

void PathSetup::directFinished(const std::optional<Candidate>& candidate) {
    if (!candidate) {
        directFailed_ = true;
        failIfBothFailed();
        return;
    }
    directSucceeded(*candidate);
}

void PathSetup::directSucceeded(const Candidate& candidate) {
    if (!chosen_) {
        if (choice_) {
            chosen_ = true;
            resume(Choice(candidate));
        }
        return;
    }
    if (current_ != "direct" && !closed_) {
        upsert(directRoute(candidate));
        switchTo("direct");
        if (onPathChange) onPathChange(description_);
    }
}

void PathSetup::chooseTurn() {
    if (chosen_ || !turnReady_ || !choice_) return;
    chosen_ = true;
    resume(Choice());
}

void PathSetup::failIfBothFailed() {
    if (chosen_ || !directFailed_ || !turnFailed_ || !choice_) return;
    chosen_ = true;
    resume(fail(NetError(NetError::Next::drop, localized("打洞没有成功，TURN 中转也不可用（") + turnError_ +
                                                   localized("）"))));
}

void PathSetup::afterChoice(Result<Choice, NetError> outcome, SignalPipe signal, Established done) {
    if (!outcome) return done(fail(outcome.error()));
    auto label = adopt(*outcome);
    if (!signal.send) return done(label);
    std::weak_ptr<PathSetup> weak = weak_from_this();
    auto queue = queue_;
    signal.send({{"ready", true}}, [weak, queue, signal, done, label](Status<NetError> sent) {
        queue->async([weak, queue, signal, done, label, sent] {
            if (!sent) return done(fail(sent.error()));
            signal.inbox->next("ready", readyWait, queue, SignalInbox::Waiter([done, label](SignalInbox::Outcome ready) {
                if (!ready) return done(fail(ready.error()));
                done(label);
            }));
        });
    });
}

std::string PathSetup::adopt(const Choice& choice) {
    if (choice) {
        upsert(directRoute(*choice));
        switchTo("direct");
    } else {
        switchTo("turn");
    }
    startMonitor();
    return description_;
}

PathSetup::Route PathSetup::directRoute(const Candidate& candidate) const {
    return Route{"direct", 0, localized(candidate.type == "host" ? "局域网直连" : "直连"),
                 DatagramProxy::Direct{candidate.address}, std::nullopt};
}

void PathSetup::upsert(Route route) {
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == route.id; }),
                  routes_.end());
    routes_.push_back(std::move(route));
}

void PathSetup::switchTo(const std::string& id) {
    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == id; });
    if (route == routes_.end()) return;
    current_ = id;
    proxy_->path = route->path;
    description_ = route->label;
}

// The relays.

void PathSetup::resolveTurnServers(std::function<void(Result<std::vector<SocketAddress>, NetError>)> done) {
    resolveAll(settings_.turnHost, settings_.turnPorts, 0, {}, queue_, std::move(done));
}

void PathSetup::setUpTurn(TurnCredentials credentials, SignalPipe signal) {
    auto plan = std::make_shared<RelayPlan>();
    plan->credentials = std::move(credentials);
    plan->signal = std::move(signal);
    startRelay(plan);
}

void PathSetup::setUpBackupTurn(TurnCredentials credentials, SignalPipe signal) {
    auto plan = std::make_shared<RelayPlan>();
    plan->backup = true;
    plan->credentials = std::move(credentials);
    plan->signal = std::move(signal);
    startRelay(plan);
}

// The main client shares the network socket; the backup gets a relay socket of its own.
void PathSetup::startRelay(std::shared_ptr<RelayPlan> plan) {
    std::weak_ptr<PathSetup> weak = weak_from_this();
    resolveTurnServers([weak, plan](Result<std::vector<SocketAddress>, NetError> servers) {
        auto self = weak.lock();
        if (!self) return;
        if (!servers) return self->relayFailed(plan, servers.error());
        if (self->closed_) return;
        auto socket = plan->backup ? self->proxy_->addRelaySocket() : self->proxy_->network();
        if (!socket) return self->relayFailed(plan, socket.error());
        plan->client = TurnClient::create(*socket, *servers, plan->credentials.username, plan->credentials.credential,
                                          self->queue_);
        self->proxy_->turns.push_back(plan->client);
        (plan->backup ? self->backupTurn_ : self->turn_) = plan->client;
        self->exchangeRelay(plan);
    });
}

// Allocate, tell the peer our relayed address, wait for its own, permit it and bind the channel.
void PathSetup::exchangeRelay(std::shared_ptr<RelayPlan> plan) {
    std::weak_ptr<PathSetup> weak = weak_from_this();
    auto queue = queue_;
    plan->client->allocate([weak, plan, queue](Status<NetError> allocated) {
        auto self = weak.lock();
        if (!self) return;
        if (!allocated) return self->relayFailed(plan, allocated.error());
        const auto& relayed = plan->client->relayed();
        if (!relayed) return self->relayFailed(plan, NetError(NetError::Next::retry, "no relayed address"));
        if (self->closed_) {
            // The path closed while the allocation was under way: give it back at once.
            plan->client->release([] {});
            return;
        }
        nlohmann::json item = {{plan->key(), Candidate{*relayed, "relay"}.json()}};
        plan->signal.send(item, [weak, plan, queue](Status<NetError> sent) {
            queue->async([weak, plan, queue, sent] {
                auto self = weak.lock();
                if (!self) return;
                if (!sent) return self->relayFailed(plan, sent.error());
                plan->signal.inbox->next(plan->key(), plan->wait(), queue, SignalInbox::Waiter([weak, plan](SignalInbox::Outcome got) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (!got) return self->relayFailed(plan, got.error());
                    auto peer = Candidate::fromJSON((*got)[plan->key()]);
                    if (!peer) return self->relayFailed(plan, NetError(NetError::Next::drop, plan->peerHasNone()));
                    auto address = peer->address;
                    plan->client->createPermission(address, [weak, plan, address](Status<NetError> permitted) {
                        auto self = weak.lock();
                        if (!self) return;
                        if (!permitted) return self->relayFailed(plan, permitted.error());
                        plan->client->channelBind(plan->channel(), address, [weak, plan, address](Status<NetError> bound) {
                            auto self = weak.lock();
                            if (!self) return;
                            if (!bound) return self->relayFailed(plan, bound.error());
                            if (plan->backup) {
                                self->backupTurnReady(plan->client, address);
                            } else if (self->mainTurnReady(plan->client, address)) {
                                self->setUpBackupTurn(plan->credentials, plan->signal);
                            }
                        });
                    });
                }));
            });
        });
    });
}

void PathSetup::relayFailed(const std::shared_ptr<RelayPlan>& plan, const NetError& error) {
    if (plan->backup) {
        if (onLog) onLog("no backup TURN path: " + error.description);
        return;
    }
    std::weak_ptr<PathSetup> weak = weak_from_this();
    queue_->async([weak, error] {
        if (auto self = weak.lock()) self->mainTurnFailed(error);
    });
}

void PathSetup::mainTurnFailed(const NetError& error) {
    turnFailed_ = true;
    turnError_ = error.description;
    failIfBothFailed();
}

namespace {
TurnClient::ChannelDataHandler feedProxy(std::weak_ptr<DatagramProxy> proxy, std::weak_ptr<TurnClient> client,
                                         std::uint16_t bound) {
    return [proxy, client, bound](std::uint16_t channel, ByteView payload) {
        auto p = proxy.lock();
        auto c = client.lock();
        if (p && c) p->receiveFromTurn(payload, channel, c, bound);
    };
}
}  // namespace

bool PathSetup::mainTurnReady(const std::shared_ptr<TurnClient>& client, const SocketAddress& peer) {
    if (closed_) return false;
    client->onChannelData = feedProxy(proxy_, client, mainChannel);
    maintain(client, peer, mainChannel);
    upsert(Route{"turn", 1, localized("TURN 中转"), DatagramProxy::Turn{client, mainChannel}, std::nullopt});
    turnReady_ = true;
    auto elapsed = queue_->clock().now() - started_;
    if (elapsed >= directHeadStart) {
        chooseTurn();
    } else {
        std::weak_ptr<PathSetup> weak = weak_from_this();
        queue_->after(directHeadStart - elapsed, [weak] {
            if (auto self = weak.lock()) self->chooseTurn();
        });
    }
    return true;
}

void PathSetup::backupTurnReady(const std::shared_ptr<TurnClient>& client, const SocketAddress& peer) {
    if (closed_) return;
    client->onChannelData = feedProxy(proxy_, client, backupChannel);
    maintain(client, peer, backupChannel);
    upsert(Route{"turn2", 2, localized("TURN 中转（备用）"), DatagramProxy::Turn{client, backupChannel}, std::nullopt});
    if (onLog) onLog("backup TURN path ready (server port " + std::to_string(client->server().port) + ")");
}

// Every 240 s: Refresh (600 s), CreatePermission and ChannelBind again, one after the other;
// failures are ignored and the route monitor notices a relay that stops answering.
void PathSetup::maintain(const std::shared_ptr<TurnClient>& client, const SocketAddress& peer, std::uint16_t channel) {
    auto upkeep = std::make_shared<Upkeep>();
    maintenance_.push_back(upkeep);
    std::weak_ptr<Upkeep> weak = upkeep;
    auto queue = queue_;
    // Weak throughout: the record lives in maintenance_, and a dropped path ends its loops.
    upkeep->round = [weak, queue, client, peer, channel] {
        auto self = weak.lock();
        if (!self || self->cancelled) return;
        self->timer = queue->after(upkeepPeriod, [weak, client, peer, channel] {
            auto due = weak.lock();
            if (!due || due->cancelled) return;
            client->refresh(upkeepLifetime, [weak, client, peer, channel](Status<NetError>) {
                client->createPermission(peer, [weak, client, peer, channel](Status<NetError>) {
                    client->channelBind(channel, peer, [weak](Status<NetError>) {
                        if (auto again = weak.lock()) again->round();
                    });
                });
            });
        });
    };
    upkeep->round();
}

// The monitor.

void PathSetup::startMonitor() {
    if (monitor_ || closed_) return;
    monitorStarted_ = queue_->clock().now();
    std::weak_ptr<PathSetup> weak = weak_from_this();
    monitor_ = queue_->repeating(
        tickInterval,
        [weak] {
            if (auto self = weak.lock()) self->tick();
        },
        tickInterval);
}

void PathSetup::probe(const Route& route) {
    if (!remoteUfrag_ || !remotePassword_) return;
    auto id = StunMessage::newTransactionID();
    probes_[id] = {route.id, queue_->clock().now()};
    StunMessage request(StunMessage::Method::binding, StunMessage::Class::request, id,
                        {StunMessage::text(Type::username, *remoteUfrag_ + ":" + puncher_->localUfrag)});
    proxy_->send(request.encode(asBytes(*remotePassword_)), route.path);
}

bool PathSetup::handleProbeAnswer(const StunMessage& message, ByteView raw) {
    auto entry = probes_.find(message.transactionID);
    if (entry == probes_.end()) return false;
    auto routeID = entry->second.first;
    probes_.erase(entry);
    if (remotePassword_ && StunMessage::hasValidIntegrity(raw, asBytes(*remotePassword_))) {
        auto now = queue_->clock().now();
        proxy_->lastReceived = now;
        for (auto& route : routes_) {
            if (route.id == routeID) route.lastAnswered = now;
        }
    }
    return true;
}

void PathSetup::pruneProbes() {
    auto now = queue_->clock().now();
    for (auto it = probes_.begin(); it != probes_.end();) {
        auto sent = it->second.second;
        if (sent >= now || now - sent < probeExpiry) {
            ++it;
        } else {
            it = probes_.erase(it);
        }
    }
}

void PathSetup::applyTestBreak(Clock::TimePoint now) {
    if (!settings_.testBreakAfter || testBreakApplied_) return;
    if (secondsBetween(monitorStarted_, now) < *settings_.testBreakAfter) return;
    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == current_; });
    if (route == routes_.end() || !isTurnPath(route->path)) return;
    testBreakApplied_ = true;
    proxy_->blockedTurn = std::get<DatagramProxy::Turn>(route->path).client;
    if (onLog) onLog("test: dropping everything sent through " + route->label);
}

PathSetup::Failover PathSetup::decideFailover(const std::vector<Route>& routes, const Route& current,
                                              Clock::TimePoint now) {
    Failover decision;
    if (!current.lastAnswered) return decision;
    decision.silence = secondsBetween(*current.lastAnswered, now);
    if (now <= *current.lastAnswered || now - *current.lastAnswered <= silenceLimit) return decision;
    decision.quiet = true;
    for (size_t i = 0; i < routes.size(); ++i) {
        const auto& r = routes[i];
        if (r.id == current.id || !r.lastAnswered) continue;
        if (!(*r.lastAnswered >= now || now - *r.lastAnswered < freshness)) continue;
        if (!decision.target || r.rank < routes[*decision.target].rank) decision.target = i;
    }
    return decision;
}

void PathSetup::tick() {
    if (closed_ || !current_) return;
    auto found = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == *current_; });
    if (found == routes_.end()) return;
    ++ticks_;
    auto now = queue_->clock().now();
    probe(*found);
    if (ticks_ % 4 == 0) {
        for (const auto& route : std::vector<Route>(routes_)) {
            if (route.id != *current_) probe(route);
        }
        pruneProbes();
    }
    applyTestBreak(now);
    auto current = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == *current_; });
    if (!current->lastAnswered) return;  // a route that never answered is never failed away from
    auto decision = decideFailover(routes_, *current, now);
    if (!decision.quiet) {
        reportedAllQuiet_ = false;
        return;
    }
    if (!decision.target) {
        if (!reportedAllQuiet_) {
            reportedAllQuiet_ = true;
            if (onLog) onLog("no path answered for " + oneDecimal(decision.silence) + " s");
        }
        return;
    }
    auto oldLabel = current->label;
    auto target = routes_[*decision.target];
    switchTo(target.id);
    ++switches_;
    if (onPathChange)
        onPathChange(target.label + "（" + oldLabel + " " + oneDecimal(decision.silence) + localized(" 秒没有回应）"));
}

void PathSetup::handleRelayedStun(ByteView data, const DatagramProxy::Path& path) {
    auto message = StunMessage::decode(data);
    if (!message || message->method != StunMessage::Method::binding || !remoteUfrag_) return;
    if (message->messageClass == StunMessage::Class::request) {
        auto username = message->textAttribute(Type::username);
        if (!username || *username != puncher_->localUfrag + ":" + *remoteUfrag_) return;
        if (!StunMessage::hasValidIntegrity(data, asBytes(puncher_->localPassword))) return;
        proxy_->lastReceived = queue_->clock().now();
        StunMessage answer(StunMessage::Method::binding, StunMessage::Class::success, message->transactionID);
        proxy_->send(answer.encode(asBytes(puncher_->localPassword)), path);
    } else if (message->messageClass == StunMessage::Class::success) {
        handleProbeAnswer(*message, data);
    }
}

// Read-outs.

std::string PathSetup::summary() const {
    std::string text = description_.empty() ? "no path" : description_;
    if (routes_.size() >= 2) {
        text += ", paths ";
        for (size_t i = 0; i < routes_.size(); ++i) text += (i ? "+" : "") + routes_[i].id;
    }
    if (switches_ >= 1) text += ", switched " + std::to_string(switches_) + "×";
    return text + ", " + proxy_->summary();
}

std::optional<double> PathSetup::secondsSinceReceived() const {
    if (!proxy_->lastReceived) return std::nullopt;
    return secondsBetween(*proxy_->lastReceived, queue_->clock().now());
}

std::optional<double> PathSetup::secondsSinceAnswered() const {
    return queue_->syncResult([&]() -> std::optional<double> {
        std::optional<Clock::TimePoint> latest;
        for (const auto& r : routes_) {
            if (r.lastAnswered && (!latest || *r.lastAnswered > *latest)) latest = r.lastAnswered;
        }
        if (!latest) return std::nullopt;
        return secondsBetween(*latest, queue_->clock().now());
    });
}

// Closing.

void PathSetup::close() {
    puncher_->stop();
    // Held strongly: the releases and the socket close must happen even when the owner lets go.
    queue_->async([self = shared_from_this()] { self->shutDown(); });
}

void PathSetup::shutDown() {
    if (closed_) return;
    closed_ = true;
    if (monitor_) monitor_->cancel();
    monitor_.reset();
    for (auto& upkeep : maintenance_) {
        upkeep->cancelled = true;
        upkeep->timer.cancel();
    }
    for (const auto& client : {turn_, backupTurn_}) {
        if (client && client->relayed()) client->release([client] {});
    }
    if (choice_) resume(fail(NetError(NetError::Next::drop, localized("连接已关闭"))));
    queue_->after(proxyCloseDelay, [proxy = proxy_] { proxy->close(); });
}

}  // namespace lumetra
