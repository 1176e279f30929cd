#include "LumetraNet/Turn/TurnClient.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"

#include <algorithm>
#include <thread>

namespace lumetra {

namespace {
using Type = StunMessage::AttributeType;

std::string failureText(TurnClient::Method method, const StunMessage::ErrorCode& error) {
    return std::string(methodName(method)) + " failed: " + std::to_string(error.code) + " " + error.reason;
}
}  // namespace

std::shared_ptr<TurnClient> TurnClient::create(std::shared_ptr<UDPSocket> socket, std::vector<SocketAddress> candidates,
                                               std::string username, std::string password,
                                               std::shared_ptr<SerialQueue> queue) {
    return std::shared_ptr<TurnClient>(new TurnClient(std::move(socket), std::move(candidates), std::move(username),
                                                      std::move(password), std::move(queue)));
}

TurnClient::TurnClient(std::shared_ptr<UDPSocket> socket, std::vector<SocketAddress> candidates, std::string username,
                       std::string password, std::shared_ptr<SerialQueue> queue)
    : socket_(std::move(socket)),
      candidates_(std::move(candidates)),
      server_(candidates_.empty() ? SocketAddress() : candidates_.front()),
      username_(std::move(username)),
      password_(std::move(password)),
      queue_(std::move(queue)) {}

void TurnClient::candidatesFor(const std::string& host, std::shared_ptr<SerialQueue> queue,
                               std::function<void(Result<std::vector<SocketAddress>, NetError>)> done) {
    // The resolver blocks; the path's queue must not.
    using Outcome = Result<std::vector<SocketAddress>, NetError>;
    blocking::runThenHop<Outcome>(
        [host]() -> Outcome {
            auto primary = resolveNow(host, 3478);
            auto fallback = primary ? resolveNow(host, 443) : primary;
            if (!primary || !fallback) return fail(primary ? fallback.error() : primary.error());
            return std::vector<SocketAddress>{*primary, *fallback};
        },
        queue, std::move(done));
}

TurnClient::AttributeBuilder TurnClient::peerAddress(const SocketAddress& peer) {
    return [peer](ByteView id) { return StunMessage::xorAddress(Type::xorPeerAddress, peer, id); };
}

std::vector<TurnClient::AttributeBuilder> TurnClient::channelBindAttributes(std::uint16_t channel,
                                                                            const SocketAddress& peer) {
    StunMessage::Attribute number{Type::channelNumber,
                                  {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel), 0, 0}};
    return {[number](ByteView) { return number; }, peerAddress(peer)};
}

std::vector<TurnClient::AttributeBuilder> TurnClient::fixed(std::vector<StunMessage::Attribute> attributes) {
    std::vector<AttributeBuilder> builders;
    for (auto& a : attributes) builders.push_back([a = std::move(a)](ByteView) { return a; });
    return builders;
}

TurnClient::ResponseDone TurnClient::dropResponse(StatusDone done) {
    return [done = std::move(done)](Result<StunMessage, NetError> r) {
        if (r)
            done({});
        else
            done(fail(r.error()));
    };
}

void TurnClient::allocateOnQueue(StatusDone done) {
    auto self = shared_from_this();
    requestOnQueue(Method::allocate, fixed({{Type::requestedTransport, {17, 0, 0, 0}}}), 0,
                   [self, done = std::move(done)](Result<StunMessage, NetError> r) {
                       if (!r) return done(fail(r.error()));
                       auto relayed = r->xorAddress(Type::xorRelayedAddress);
                       if (!relayed) return done(fail(NetError("Allocate succeeded without a relayed address")));
                       self->relayed_ = std::move(relayed);
                       self->mapped_ = r->xorAddress(Type::xorMappedAddress);
                       done({});
                   });
}

void TurnClient::refreshOnQueue(std::uint32_t lifetime, StatusDone done) {
    requestOnQueue(Method::refresh, fixed({StunMessage::uint32(Type::lifetime, lifetime)}), 0,
                   dropResponse(std::move(done)));
}

void TurnClient::requestOnQueue(Method method, std::vector<AttributeBuilder> attributes, int attempt,
                                ResponseDone done) {
    auto self = shared_from_this();
    transactOnQueue(method, attributes,
                    [self, method, attributes, attempt, done = std::move(done)](Result<Answer, NetError> r) mutable {
                        if (!r) return done(fail(r.error()));
                        const StunMessage& response = r->response;
                        if (response.messageClass == StunMessage::Class::success) {
                            if (self->key_ && StunMessage::hasValidIntegrity(r->raw, *self->key_))
                                ++self->verifiedResponses_;
                            return done(response);
                        }
                        auto error = response.error().value_or(StunMessage::ErrorCode{});
                        auto realm = response.textAttribute(Type::realm);
                        auto nonce = response.textAttribute(Type::nonce);
                        // 401 is the first challenge, 438 a stale nonce (RFC 5389 10.2).
                        if ((error.code == 401 || error.code == 438) && attempt <= 1 && realm && nonce) {
                            self->realm_ = std::move(realm);
                            self->nonce_ = std::move(nonce);
                            self->key_ = StunMessage::longTermKey(self->username_, *self->realm_, self->password_);
                            return self->requestOnQueue(method, std::move(attributes), attempt + 1, std::move(done));
                        }
                        done(fail(NetError(failureText(method, error))));
                    });
}

void TurnClient::transactOnQueue(Method method, const std::vector<AttributeBuilder>& attributes, AnswerDone done) {
    Bytes id = StunMessage::newTransactionID();
    StunMessage message(method, StunMessage::Class::request, id);
    for (const auto& build : attributes) message.attributes.push_back(build(id));

    Transaction t;
    t.method = method;
    t.beforeChallenge = !realm_;
    if (realm_ && nonce_ && key_) {
        message.attributes.push_back(StunMessage::text(Type::username, username_));
        message.attributes.push_back(StunMessage::text(Type::realm, *realm_));
        message.attributes.push_back(StunMessage::text(Type::nonce, *nonce_));
        t.bytes = message.encode(ByteView(*key_));
        t.withIntegrity = true;
    } else {
        t.bytes = message.encode();
    }
    t.targets = t.beforeChallenge ? candidates_ : std::vector<SocketAddress>{server_};
    t.done = std::move(done);

    auto self = shared_from_this();
    // The timer holds the client: a caller waiting on a transaction is always resumed.
    t.timer = queue_->after(retransmitDelays[0], [self, id] { self->retransmit(id); });
    auto& entry = pending_.emplace(id, std::move(t)).first->second;
    for (const auto& target : entry.targets) socket_->send(entry.bytes, target);
}

void TurnClient::retransmit(const Bytes& transactionID) {
    auto it = pending_.find(transactionID);
    if (it == pending_.end()) return;  // answered
    Transaction& t = it->second;
    ++t.step;
    if (t.step < retransmitDelays.size()) {
        for (const auto& target : t.targets) socket_->send(t.bytes, target);
        auto self = shared_from_this();
        t.timer = queue_->after(retransmitDelays[t.step], [self, transactionID] { self->retransmit(transactionID); });
        return;
    }
    auto done = std::move(t.done);
    auto method = t.method;
    pending_.erase(it);
    done(fail(NetError(NetError::Next::retry, std::string(methodName(method)) + " timed out")));
}

bool TurnClient::isAcceptedSender(const SocketAddress& from) const {
    if (realm_) return from == server_;
    return std::find(candidates_.begin(), candidates_.end(), from) != candidates_.end();
}

bool TurnClient::handle(ByteView data, const SocketAddress& from) {
    if (!isAcceptedSender(from)) return false;
    if (auto frame = ChannelData::decode(data)) {
        if (from == server_ && onChannelData) onChannelData(frame->channel, frame->payload);
        return true;
    }
    auto message = StunMessage::decode(data);
    if (!message) return true;
    // Only responses complete a transaction; a request or indication echoing our ID does not.
    if (message->messageClass != StunMessage::Class::success && message->messageClass != StunMessage::Class::error)
        return true;
    auto it = pending_.find(message->transactionID);
    if (it == pending_.end()) return true;  // late copy or answer after the time-out
    Transaction& t = it->second;
    // An answer to an authenticated request must prove it knows the key; a forged success is
    // dropped as if it had never come, and the transaction waits on.
    if (message->messageClass == StunMessage::Class::success && t.withIntegrity &&
        !(key_ && StunMessage::hasValidIntegrity(data, *key_)))
        return true;
    t.timer.cancel();
    auto done = std::move(t.done);
    bool beforeChallenge = t.beforeChallenge;
    pending_.erase(it);
    if (beforeChallenge) server_ = from;
    done(Answer{std::move(*message), Bytes(data.begin(), data.end()), from});
    return true;
}

}  // namespace lumetra
