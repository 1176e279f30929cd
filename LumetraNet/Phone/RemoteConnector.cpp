#include "LumetraNet/Phone/RemoteConnector.hpp"

#include <atomic>

#include "LumetraNet/Path/PathText.hpp"
#include "LumetraNet/Quic/LumetraQUIC.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

using nlohmann::json;
using ConnectFailure = RemoteConnector::Failure;

namespace {

ConnectFailure netFailure(const NetError& e) { return ConnectFailure{e.description, false}; }

std::string elapsedSince(const Clock& clock, Clock::TimePoint start) {
    return oneDecimal(secondsBetween(start, clock.now())) + " s";
}

// The remaining frames after the answer: the host's signals, or its going away.
void pumpSignals(std::shared_ptr<RendezvousSocket> socket, std::shared_ptr<SignalInbox> inbox, std::string hostName) {
    socket->receive([socket, inbox, hostName](Result<json, NetError> message) {
        if (!message) {
            inbox->fail(NetError(localized("和会合服务的连接断了")));
            return;
        }
        const json& m = *message;
        auto type = m.find("type");
        if (type != m.end() && *type == "signal") {
            auto data = m.find("data");
            if (data != m.end() && data->is_object()) inbox->deliver(*data);
        } else if (type != m.end() && *type == "offline") {
            inbox->fail(NetError(hostName + localized(" 离线了")));
        }
        pumpSignals(socket, inbox, hostName);
    });
}

}  // namespace

RemoteTransport::RemoteTransport(std::unique_ptr<QuicEndpoint> endpoint, std::unique_ptr<QuicStream> stream,
                                 std::string path, std::shared_ptr<PathSetup> setup,
                                 std::shared_ptr<RendezvousSocket> socket)
    : connection(std::move(stream)),
      endpoint_(std::move(endpoint)),
      path_(std::move(path)),
      setup_(std::move(setup)),
      socket_(std::move(socket)) {}

RemoteTransport::~RemoteTransport() { close(); }

std::string RemoteTransport::summary() const {
    return setup_->queue()->syncResult([&] { return setup_->summary(); });
}
std::optional<double> RemoteTransport::secondsSinceReceived() const {
    return setup_->queue()->syncResult([&] { return setup_->secondsSinceReceived(); });
}
std::optional<double> RemoteTransport::secondsSinceAnswered() const { return setup_->secondsSinceAnswered(); }

void RemoteTransport::close() {
    if (closed_) return;
    closed_ = true;
    NetLog::write([&] { return "path closed (" + summary() + ")"; });
    if (connection) connection->cancel();
    socket_->close();
    setup_->close();
}

void RemoteConnector::awaitAnswer(std::shared_ptr<RendezvousSocket> socket, std::string hostName,
                                  std::shared_ptr<SerialQueue> queue, std::function<void(Result<Answer, ConnectFailure>)> done) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto finish = [finished, queue, done](Result<Answer, ConnectFailure> outcome) {
        if (finished->exchange(true)) return;
        queue->async([done, outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    };
    auto timer = queue->after(answerWait, [socket, finish, hostName] {
        finish(fail(ConnectFailure{hostName + localized(" 没有回应"), false}));
        socket->cancelReceive();
    });
    socket->receive([finish, timer, hostName](Result<json, NetError> message) {
        timer.cancel();
        if (!message) return finish(fail(netFailure(message.error())));
        const json& m = *message;
        auto type = m.find("type");
        if (type != m.end() && *type == "accepted") {
            Answer answer;
            if (auto r = m.find("response"); r != m.end() && r->is_object()) answer.response = *r;
            auto turn = m.find("turn");
            answer.turn = TurnCredentials::fromJSON(turn != m.end() ? *turn : json(nullptr));
            return finish(std::move(answer));
        }
        if (type != m.end() && *type == "rejected") {
            auto reason = m.find("reason");
            if (reason != m.end() && reason->is_string() && !reason->get<std::string>().empty())
                return finish(fail(ConnectFailure{reason->get<std::string>(), true}));
            return finish(fail(ConnectFailure{hostName + localized(" 拒绝了连接"), true}));
        }
        if (type != m.end() && *type == "offline")
            return finish(fail(ConnectFailure{hostName + localized(" 不在线（电脑上的 Lumetra 没有运行，或者没有联网）"), false}));
        std::string shown = "?";
        if (type != m.end()) shown = type->is_string() ? type->get<std::string>() : type->dump();
        finish(fail(ConnectFailure{localized("会合服务的回应看不懂：") + shown, false}));
    });
}

void RemoteConnector::pair(RemotePairingLink link, std::shared_ptr<const DeviceIdentity> identity,
                           std::string deviceName, std::shared_ptr<SerialQueue> queue,
                           std::function<void(Result<RemoteHost, ConnectFailure>)> done) {
    auto socket = RendezvousSocket::create(
        Rendezvous::webSocketURL(link.host.rendezvous, "v1/connect/" + link.host.hostID), queue->clock());
    auto proof = Rendezvous::pairingProof(link.code, link.host.hostID, identity->fingerprint());
    json message = {{"type", "connect"},
                    {"request",
                     {{"purpose", "pair"},
                      {"deviceName", deviceName},
                      {"clientKey", crypto::base64Encode(identity->publicKey())},
                      {"proof", crypto::base64Encode(proof)}}}};
    socket->send(message, [socket, link, queue, done](Status<NetError> sent) {
        if (!sent) {
            socket->close();
            queue->async([done, e = sent.error()] { done(fail(netFailure(e))); });
            return;
        }
        awaitAnswer(socket, link.host.name, queue, [socket, link, done](Result<Answer, ConnectFailure> answer) {
            socket->close();
            if (!answer) return done(fail(answer.error()));
            RemoteHost host = link.host;
            const json& response = answer->response;
            if (auto n = response.find("hostName"); n != response.end() && n->is_string() && !n->get<std::string>().empty())
                host.name = n->get<std::string>();
            auto paired = response.find("paired");
            if (paired == response.end() || *paired != true)
                return done(fail(ConnectFailure{host.name + localized(" 没有确认配对"), false}));
            done(std::move(host));
        });
    });
}

Result<json, NetError> RemoteConnector::sessionRequest(const RemoteHost& host, const DeviceIdentity& identity,
                                                       std::int64_t timestamp, const std::string& nonce,
                                                       const Puncher& puncher, const std::vector<Candidate>& candidates,
                                                       const std::string& pushToken) {
    std::vector<Rendezvous::SignedCandidate> signedCandidates;
    json list = json::array();
    for (const auto& c : candidates) {
        signedCandidates.push_back({c.type, c.address});
        list.push_back(c.json());
    }
    auto text = Rendezvous::sessionRequestText(host.hostID, timestamp, nonce, puncher.localUfrag,
                                               puncher.localPassword, signedCandidates);
    auto signature = identity.sign(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!signature) return fail(signature.error());
    json request = {{"purpose", "session"},
                    {"clientKeyHash", crypto::base64Encode(identity.fingerprint())},
                    {"timestamp", timestamp},
                    {"nonce", nonce},
                    {"signature", crypto::base64Encode(*signature)},
                    {"ufrag", puncher.localUfrag},
                    {"password", puncher.localPassword},
                    {"candidates", std::move(list)}};
    if (!pushToken.empty()) request["pushToken"] = pushToken;
    return request;
}

void RemoteConnector::connect(RemoteHost host, std::shared_ptr<const DeviceIdentity> identity, std::string pushToken,
                              PathSetup::Settings settings, std::shared_ptr<SerialQueue> queue,
                              std::function<void(Result<std::shared_ptr<RemoteTransport>, ConnectFailure>)> done) {
    Clock& clock = queue->clock();
    auto start = clock.now();
    auto created = PathSetup::create(settings, clock);
    if (!created) return queue->async([done, e = created.error()] { done(fail(netFailure(e))); });
    auto setup = *created;
    auto report = [queue, done](Result<std::shared_ptr<RemoteTransport>, ConnectFailure> outcome) {
        queue->async([done, outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    };
    setup->gather(PathSetup::Gathered([=, &clock](std::vector<Candidate> candidates) {
        NetLog::write([&] {
            std::string types = "[";
            for (size_t i = 0; i < candidates.size(); ++i) types += (i ? ", \"" : "\"") + candidates[i].type + "\"";
            return "connect " + host.hostID.substr(0, 6) + ": candidates " + types + "] after " +
                   elapsedSince(clock, start);
        });
        auto socket = RendezvousSocket::create(Rendezvous::webSocketURL(host.rendezvous, "v1/connect/" + host.hostID),
                                               clock);
        auto abort = [socket, setup, report](ConnectFailure f) {
            socket->close();
            setup->close();
            report(fail(std::move(f)));
        };
        auto timestamp =
            std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
        auto nonce = crypto::base64Encode(crypto::randomBytes(16));
        auto request = sessionRequest(host, *identity, timestamp, nonce, *setup->puncher(), candidates, pushToken);
        if (!request) return abort(netFailure(request.error()));
        socket->send({{"type", "connect"}, {"request", *request}}, RendezvousSocket::SendDone([=, &clock](Status<NetError> sent) {
            if (!sent) return abort(netFailure(sent.error()));
            awaitAnswer(socket, host.name, setup->queue(), [=, &clock](Result<Answer, ConnectFailure> answer) {
                if (!answer) {
                    NetLog::write([&] {
                        return "connect: no answer after " + elapsedSince(clock, start) + ": " + answer.error().description;
                    });
                    return abort(answer.error());
                }
                NetLog::write([&] {
                    return "connect: accepted after " + elapsedSince(clock, start) + ", TURN credentials " +
                           (answer->turn ? "yes" : "no");
                });
                const json& response = answer->response;
                auto ufrag = response.find("ufrag");
                auto password = response.find("password");
                if (ufrag == response.end() || !ufrag->is_string() || password == response.end() || !password->is_string())
                    return abort(ConnectFailure{host.name + localized(" 的回应不完整"), false});
                std::vector<Candidate> remote;
                if (auto list = response.find("candidates"); list != response.end() && list->is_array())
                    for (const auto& entry : *list)
                        if (auto c = Candidate::fromJSON(entry)) remote.push_back(*c);
                auto inbox = SignalInbox::create();
                pumpSignals(socket, inbox, host.name);
                setup->onLog = [](const std::string& line) { NetLog::write([&] { return line; }); };
                SignalPipe pipe{[socket](json object, SignalPipe::Sent sentDone) {
                                    socket->send({{"type", "signal"}, {"data", std::move(object)}}, std::move(sentDone));
                                },
                                inbox};
                setup->establish(
                    ufrag->get<std::string>(), password->get<std::string>(), std::move(remote), answer->turn,
                    std::move(pipe), PathSetup::Established([=, &clock](Result<std::string, NetError> path) {
                        if (!path) {
                            NetLog::write([&] {
                                return "connect: path failed after " + elapsedSince(clock, start) + ": " +
                                       path.error().description;
                            });
                            socket->send({{"type", "signal"},
                                          {"data", {{"error", localized("手机这边建立路径失败：") + path.error().description}}}},
                                         [socket, setup, report, e = path.error()](Status<NetError>) {
                                             socket->close();
                                             setup->close();
                                             report(fail(netFailure(e)));
                                         });
                            return;
                        }
                        NetLog::write([&] {
                            return "connect: path ready after " + elapsedSince(clock, start) + ": " + *path;
                        });
                        setup->onPathChange = [](const std::string& text) {
                            NetLog::write([&] { return "path switched to " + text; });
                        };
                        setup->queue()->after(socketLinger, [socket] { socket->close(); });
                        auto pin = host.fingerprint;
                        auto parameters = LumetraQUIC::parameters(identity, false, [pin](ByteView fingerprint) {
                            return crypto::constantTimeEquals(fingerprint, pin);
                        });
                        if (!parameters) return abort(netFailure(parameters.error()));
                        auto endpoint = QuicEndpoint::create(*parameters, SerialQueue::create("dev.lumetra.quic", clock));
                        if (!endpoint) return abort(netFailure(endpoint.error()));
                        auto port = setup->proxy()->local()->localAddress().port;
                        auto stream = (*endpoint)->connect(SocketAddress(Bytes{127, 0, 0, 1}, port));
                        report(std::make_shared<RemoteTransport>(std::move(*endpoint), std::move(stream), *path, setup,
                                                                 socket));
                    }));
            });
        }));
    }));
}

}  // namespace lumetra
