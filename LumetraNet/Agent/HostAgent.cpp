#include "LumetraNet/Agent/HostAgent.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <future>
#include <limits>
#include <mutex>

#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Identity/P256.hpp"
#include "LumetraNet/Path/PathText.hpp"
#include "LumetraNet/Quic/LumetraQUIC.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

using nlohmann::json;

namespace {

const char* const unreadableText = "看不懂的请求";
const char* const pairingText =
    "配对码不对、已经过期或已经用过。请在电脑上 Lumetra Host 的面板里重新点「配对新手机」；没有面板时，重新启动 "
    "lumetra-host 换一个新链接";
const char* const unverifiedText = "连接请求没有通过验证（手机时间不准，或请求被重放）";

std::optional<std::string> stringMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void sendIgnoringErrors(const std::shared_ptr<RendezvousSocket>& socket, const json& message) {
    socket->send(message, [](Status<NetError>) {});
}

Bytes fingerprintOf(const Bytes& publicKey) { return KeyFingerprint::of(publicKey); }

}  // namespace

// One accepted session request: its path, inbox and the streams that came through its proxy.
struct HostAgent::Session {
    std::string id;
    Phone phone;
    std::shared_ptr<PathSetup> setup;
    std::shared_ptr<SignalInbox> inbox = SignalInbox::create();
    std::uint16_t localPort = 0;
    std::optional<std::string> path;
    bool streamArrived = false;
    int openStreams = 0;
    std::vector<std::unique_ptr<QuicStream>> waitingStreams;
};

// One socket session of the registration loop.
struct HostAgent::Registration {
    std::uint64_t generation = 0;
    int backoff = 1;
    bool registered = false;
    bool ended = false;
    std::shared_ptr<RendezvousSocket> socket;
    std::unique_ptr<RepeatingTimer> keepAlive;
    TimerHandle limit;  // until "registered"
};

std::shared_ptr<HostAgent> HostAgent::create(std::shared_ptr<const SoftwareIdentity> identity, std::string name,
                                             boost::urls::url rendezvous, Settings settings) {
    return std::shared_ptr<HostAgent>(
        new HostAgent(std::move(identity), std::move(name), std::move(rendezvous), std::move(settings)));
}

HostAgent::HostAgent(std::shared_ptr<const SoftwareIdentity> identity, std::string name, boost::urls::url rendezvous,
                     Settings settings)
    : identity_(std::move(identity)),
      hostID_(KeyFingerprint::hostID(identity_->publicKey())),
      rendezvous_(std::move(rendezvous)),
      name_(std::move(name)),
      settings_(std::move(settings)),
      clock_(*settings_.clock),
      queue_(SerialQueue::create("dev.lumetra.host-agent", clock_)),
      requests_(SerialQueue::create("dev.lumetra.host-agent.requests", clock_)),
      quicQueue_(SerialQueue::create("dev.lumetra.quic", clock_)) {}

HostAgent::~HostAgent() {
    // A stop() posted just before the last reference went may never have run; the socket would
    // keep its connection for as long as the service does.
    if (socket_) socket_->close();
    for (auto& [id, session] : sessions_) session->setup->close();
    // The endpoint's handshakes may wait on the agent queue; let it go down on its own queue.
    if (listener_) {
        auto endpoint = std::shared_ptr<QuicEndpoint>(std::move(listener_));
        SerialQueue::create("dev.lumetra.quic.close")->async([endpoint] {});
    }
}

template <class F>
void HostAgent::callOwner(F&& call) const {
    {
        LockGuard guard(callbacksLock_);
        if (detached_) return;
        ++callbacksRunning_;
    }
    struct Done {
        const HostAgent& agent;
        ~Done() {
            {
                LockGuard guard(agent.callbacksLock_);
                --agent.callbacksRunning_;
            }
            agent.callbacksDone_.notify_all();
        }
    } done{*this};
    call();
}

void HostAgent::log(const std::string& line) const {
    callOwner([&] {
        if (onLog) onLog(line);
    });
}

void HostAgent::start() {
    std::weak_ptr<HostAgent> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->running_) return;
        self->running_ = true;
        auto generation = ++self->generation_;
        if (!self->listener_) {
            if (auto started = self->startListener(); !started)
                self->log("QUIC listener failed: " + started.error().description);
        }
        self->runLoop(generation, 1);
    });
}

void HostAgent::stop() {
    std::weak_ptr<HostAgent> weak = shared_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->stopOnQueue();
    });
}

std::vector<std::shared_ptr<SerialQueue>> HostAgent::stopOnQueue() {
    LUMETRA_ASSERT_ON(*queue_);
    running_ = false;
    ++generation_;
    if (socket_) socket_->close();
    if (listener_) {
        auto endpoint = std::shared_ptr<QuicEndpoint>(std::move(listener_));
        SerialQueue::create("dev.lumetra.quic.close")->async([endpoint] {});
    }
    listenerPort_.reset();
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<SerialQueue>> paths;
    for (const auto& [id, session] : sessions_) {
        ids.push_back(id);
        paths.push_back(session->setup->queue());
    }
    for (const auto& id : ids) closeSession(id);
    return paths;
}

void HostAgent::stopAndDetach(std::chrono::milliseconds limit) {
    auto ended = std::make_shared<std::promise<void>>();
    auto registrationEnded = ended->get_future();
    auto start = std::chrono::steady_clock::now();
    auto paths = queue_->syncResult([&] {
        auto paths = stopOnQueue();
        if (registration_)
            registrationEnded_ = ended;
        else
            ended->set_value();
        return paths;
    });
    // The close handshake first; a service that has gone never answers it, so the socket is
    // dropped halfway through the wait.
    if (registrationEnded.wait_for(limit / 2) != std::future_status::ready) {
        queue_->sync([&] {
            if (registration_) registration_->socket->abort();
        });
        (void)registrationEnded.wait_until(start + limit);
    }
    // The "path closed" lines were posted to the paths' queues by the stop.
    for (const auto& path : paths) path->sync([] {});
    UniqueLock lock(callbacksLock_);
    detached_ = true;
    while (callbacksRunning_ > 0) callbacksDone_.wait(lock);
}

HostAgent::Snapshot HostAgent::snapshot() const {
    return queue_->syncResult([&] {
        Snapshot s;
        s.registered = isRegistered_;
        s.listenerPort = listenerPort_;
        s.sessions = sessions_.size();
        s.byLocalPort = byLocalPort_.size();
        s.nonces = seenNonces_.size();
        for (const auto& [id, session] : sessions_)
            if (session->path) s.paths.push_back(*session->path);
        return s;
    });
}

std::optional<std::string> HostAgent::lastRegistrationFailure() const {
    LockGuard guard(failureLock_);
    return lastFailure_;
}

// ---- Registration ----

void HostAgent::runLoop(std::uint64_t generation, int backoff) {
    LUMETRA_ASSERT_ON(*queue_);
    if (!(running_ && generation_ == generation)) return;
    auto registration = std::make_shared<Registration>();
    registration->generation = generation;
    registration->backoff = backoff;
    runSocket(std::move(registration));
}

void HostAgent::runSocket(std::shared_ptr<Registration> r) {
    LUMETRA_ASSERT_ON(*queue_);
    r->socket = RendezvousSocket::create(Rendezvous::webSocketURL(rendezvous_, "v1/host/" + hostID_), clock_);
    socket_ = r->socket;
    registration_ = r;
    std::weak_ptr<HostAgent> weak = shared_from_this();
    std::weak_ptr<Registration> weakRegistration = r;
    r->limit = queue_->after(settings_.registrationLimit, [weak, weakRegistration] {
        auto self = weak.lock();
        auto r = weakRegistration.lock();
        if (!self || !r || r->registered || r->ended) return;
        // Dropped, not closed: a service that stays silent would not answer a close either.
        r->socket->abort();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(self->settings_.registrationLimit).count();
        self->socketSessionEnded(r, NetError(NetError::Next::retry,
                                             "the rendezvous service did not register this computer within " +
                                                 std::to_string(seconds) + " s"));
    });
    r->socket->receive([weak, r](Result<json, NetError> first) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, r, first = std::move(first)]() mutable {
            if (!first) return self->socketSessionEnded(r, first.error());
            const json& message = *first;
            auto nonce = stringMember(message, "nonce");
            if (stringMember(message, "type") != "challenge" || !nonce)
                return self->socketSessionEnded(r, NetError("no challenge from the rendezvous service"));
            auto signature = self->identity_->signRaw(Rendezvous::hostProofMessage(self->hostID_, *nonce));
            if (!signature) return self->socketSessionEnded(r, signature.error());
            json reg = {{"type", "register"},
                        {"publicKey", crypto::base64Encode(self->identity_->publicKey())},
                        {"signature", crypto::base64Encode(*signature)},
                        {"name", self->name_}};
            std::weak_ptr<HostAgent> weak2 = self;
            r->socket->send(reg, [weak2, r](Status<NetError> sent) {
                auto self = weak2.lock();
                if (!self) return;
                if (!sent) {
                    self->queue_->async([self, r, e = sent.error()] { self->socketSessionEnded(r, e); });
                    return;
                }
                r->socket->receive([weak2, r](Result<json, NetError> answer) {
                    auto self = weak2.lock();
                    if (!self) return;
                    self->queue_->async([self, r, answer = std::move(answer)] {
                        if (!answer) return self->socketSessionEnded(r, answer.error());
                        if (stringMember(*answer, "type") != "registered")
                            return self->socketSessionEnded(r, NetError("the rendezvous service refused this computer's key"));
                        self->registered(r);
                    });
                });
            });
        });
    });
}

void HostAgent::registered(std::shared_ptr<Registration> r) {
    LUMETRA_ASSERT_ON(*queue_);
    if (r->ended) return;
    r->limit.cancel();
    log("registered with the rendezvous service as " + hostID_);
    r->registered = true;
    isRegistered_ = true;
    {
        LockGuard guard(failureLock_);
        lastFailure_.reset();
    }
    callOwner([&] {
        if (onRegistered) onRegistered(true);
    });
    keepAlive(r);
    receiveLoop(std::move(r));
}

void HostAgent::keepAlive(const std::shared_ptr<Registration>& r) {
    std::weak_ptr<HostAgent> weak = shared_from_this();
    std::weak_ptr<Registration> weakRegistration = r;
    r->keepAlive = queue_->repeating(pingInterval, [weak, weakRegistration] {
        auto self = weak.lock();
        auto r = weakRegistration.lock();
        if (!r || r->ended) return;
        auto silence = self ? self->clock_.now() - r->socket->lastReceived() : Clock::Duration::zero();
        if (self && silence > self->settings_.silenceLimit) {
            self->log("no answer for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence).count()) +
                      " s, reconnecting");
            r->keepAlive->cancel();
            // Dropped at once: a close handshake would wait on a service that has gone (or on a
            // frame it never finishes) before the loop may reconnect.
            r->socket->abort();
            return;
        }
        r->socket->sendText("ping", [](Status<NetError>) {});
    });
}

void HostAgent::receiveLoop(std::shared_ptr<Registration> r) {
    std::weak_ptr<HostAgent> weak = shared_from_this();
    r->socket->receive([weak, r](Result<json, NetError> message) {
        auto self = weak.lock();
        if (!self) return;
        if (!message) {
            self->queue_->async([self, r, e = message.error()] { self->socketSessionEnded(r, e); });
            return;
        }
        // Handed over in arrival order from the receive itself; the deliveries hop on.
        self->handle(*message, r->socket);
        self->receiveLoop(r);
    });
}

void HostAgent::socketSessionEnded(std::shared_ptr<Registration> r, NetError error) {
    LUMETRA_ASSERT_ON(*queue_);
    if (r->ended) return;
    r->ended = true;
    r->limit.cancel();
    if (r->keepAlive) r->keepAlive->cancel();
    socketEnded(r->socket);
    isRegistered_ = false;
    bool again = false;
    {
        LockGuard guard(failureLock_);
        again = lastFailure_ == error.description;
        lastFailure_ = error.description;
    }
    // Each attempt that fails as the one before adds nothing: the line is said when the failure
    // changes or follows a registration, so a service out of reach cannot fill the log.
    if (!again) log(error.description);
    callOwner([&] {
        if (onRegistered) onRegistered(false);
    });
    if (registration_ == r) {
        registration_.reset();
        if (registrationEnded_) registrationEnded_->set_value();
        registrationEnded_.reset();
    }
    auto generation = r->generation;
    if (!(running_ && generation_ == generation)) return;
    auto wait = std::chrono::seconds(r->registered ? 1 : r->backoff);
    int next = r->registered ? 2 : std::min(r->backoff * 2, maxBackoffSeconds);
    std::weak_ptr<HostAgent> weak = shared_from_this();
    queue_->after(wait, [weak, generation, next] {
        if (auto self = weak.lock()) self->runLoop(generation, next);
    });
}

void HostAgent::socketEnded(const std::shared_ptr<RendezvousSocket>& socket) {
    LUMETRA_ASSERT_ON(*queue_);
    socket->close();
    if (socket_ == socket) socket_.reset();
    auto copy = sessions_;
    for (const auto& [id, session] : copy)
        if (!session->path && !session->streamArrived) closeSession(id, session.get());
}

void HostAgent::handle(const json& message, const std::shared_ptr<RendezvousSocket>& socket) {
    auto session = stringMember(message, "session");
    auto type = stringMember(message, "type");
    if (!session || !type) return;
    std::weak_ptr<HostAgent> weak = shared_from_this();
    if (*type == "connect") {
        auto it = message.find("request");
        json request = (it != message.end() && it->is_object()) ? *it : json::object();
        requests_->async([weak, id = *session, request = std::move(request), socket]() mutable {
            if (auto self = weak.lock()) self->handleConnect(std::move(id), std::move(request), socket);
        });
    } else if (*type == "turn") {
        auto it = message.find("turn");
        json item = {{"turn", it != message.end() ? *it : json(nullptr)}};
        queue_->async([weak, id = *session, item = std::move(item)]() mutable {
            if (auto self = weak.lock()) self->deliver(id, std::move(item));
        });
    } else if (*type == "signal") {
        auto it = message.find("data");
        if (it == message.end() || !it->is_object()) return;
        queue_->async([weak, id = *session, item = *it]() mutable {
            if (auto self = weak.lock()) self->deliver(id, std::move(item));
        });
    } else if (*type == "closed") {
        queue_->async([weak, id = *session] {
            if (auto self = weak.lock()) self->phoneLeft(id);
        });
    }
}

// ---- Requests ----

std::string HostAgent::firstCharacters(const std::string& text, size_t limit) {
    auto unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return text;
    it->setText(unicode);
    size_t count = 0;
    std::int32_t end = it->first();
    for (std::int32_t next = it->next(); next != icu::BreakIterator::DONE && count < limit; next = it->next()) {
        end = next;
        ++count;
    }
    if (end >= unicode.length()) return text;
    std::string out;
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::vector<Candidate> HostAgent::requestCandidates(const json& request) {
    std::vector<Candidate> out;
    auto it = request.find("candidates");
    if (it == request.end() || !it->is_array()) return out;
    for (const auto& entry : *it)
        if (!entry.is_object()) return {};
    for (const auto& entry : *it)
        if (auto candidate = Candidate::fromJSON(entry)) out.push_back(*candidate);
    return out;
}

std::vector<Candidate> HostAgent::sessionCandidates(const json& request) {
    return peerCandidates(requestCandidates(request), maxCandidates);
}

void HostAgent::reject(const std::string& session, const std::string& reason,
                       const std::shared_ptr<RendezvousSocket>& socket) {
    if (noteRefusal(reason)) log("refused a request: " + reason);
    sendIgnoringErrors(socket, {{"type", "reject"}, {"session", session}, {"reason", reason}});
}

bool HostAgent::noteRefusal(const std::string& reason) {
    LockGuard guard(refusalsLock_);
    refusedThisMinute_ = true;
    if (!refusalTimerSet_) {
        refusalTimerSet_ = true;
        scheduleRefusalSummary();
    }
    if (refusalsLogged_ < refusalsInFull) {
        ++refusalsLogged_;
        return true;
    }
    ++refusalsHeld_;
    lastRefusal_ = reason;
    return false;
}

void HostAgent::scheduleRefusalSummary() {
    std::weak_ptr<HostAgent> weak = shared_from_this();
    queue_->after(refusalSummaryInterval, [weak] {
        if (auto self = weak.lock()) self->summariseRefusals();
    });
}

// Each minute of a spell of refusals: the count of those not logged; a minute without any ends
// the spell, and the next refusal is logged in full again.
void HostAgent::summariseRefusals() {
    std::optional<std::string> line;
    {
        LockGuard guard(refusalsLock_);
        if (refusalsHeld_ > 0)
            line = "refused " + std::to_string(refusalsHeld_) + " more requests in the last minute (the last: " +
                   lastRefusal_ + ")";
        refusalsHeld_ = 0;
        if (refusedThisMinute_) {
            refusedThisMinute_ = false;
            scheduleRefusalSummary();
        } else {
            refusalTimerSet_ = false;
            refusalsLogged_ = 0;
        }
    }
    if (line) log(*line);
}

void HostAgent::handleConnect(std::string session, json request, std::shared_ptr<RendezvousSocket> socket) {
    auto purpose = stringMember(request, "purpose");
    if (purpose == "pair") {
        auto deviceName = stringMember(request, "deviceName");
        auto keyText = stringMember(request, "clientKey");
        auto key = keyText ? crypto::base64Decode(*keyText) : std::nullopt;
        auto proofText = stringMember(request, "proof");
        auto proof = proofText ? crypto::base64Decode(*proofText) : std::nullopt;
        PairAnswer answer(false);
        if (deviceName && key && key->size() == 65 && proof && pair)
            callOwner([&] { answer = pair(firstCharacters(*deviceName, maxDeviceNameLength), *key, *proof); });
        if (!answer.paired) return reject(session, answer.refusal.value_or(localized(pairingText)), socket);
        sendIgnoringErrors(socket, {{"type", "accept"},
                                    {"session", session},
                                    {"response", {{"paired", true}, {"hostName", name_}}}});
        return;
    }
    if (purpose != "session") return reject(session, localized(unreadableText), socket);

    auto hashText = stringMember(request, "clientKeyHash");
    auto hash = hashText ? crypto::base64Decode(*hashText) : std::nullopt;
    std::optional<Phone> found;
    if (hash)
        callOwner([&] {
            if (phone) found = phone(*hash);
        });
    if (!found) return reject(session, localized(notPairedText), socket);
    // The signature is checked here, off the agent queue; the nonce and the path are the queue's.
    auto nonce = verifySessionRequest(request, *found);
    if (!nonce) return reject(session, localized(unverifiedText), socket);
    auto candidates = sessionCandidates(request);
    std::weak_ptr<HostAgent> weak = shared_from_this();
    queue_->async([weak, session = std::move(session), phone = std::move(*found), nonce = std::move(*nonce),
                   ufrag = *stringMember(request, "ufrag"), password = *stringMember(request, "password"),
                   candidates = std::move(candidates), socket = std::move(socket)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!self->useNonce(nonce)) return self->reject(session, localized(unverifiedText), socket);
        self->log(phone.name + ": connect request");
        self->setUpPath(std::move(session), std::move(phone), std::move(ufrag), std::move(password),
                        std::move(candidates), std::move(socket));
    });
}

std::optional<std::string> HostAgent::verifySessionRequest(const json& request, const Phone& phone) {
    auto timestamp = request.find("timestamp");
    if (timestamp == request.end() || !timestamp->is_number_integer()) return std::nullopt;
    auto nonce = stringMember(request, "nonce");
    auto ufrag = stringMember(request, "ufrag");
    auto password = stringMember(request, "password");
    auto signatureText = stringMember(request, "signature");
    if (!nonce || !ufrag || !password || !signatureText) return std::nullopt;
    if (icu::UnicodeString::fromUTF8(*nonce).countChar32() > static_cast<std::int32_t>(maxNonceLength)) return std::nullopt;
    auto signature = crypto::base64Decode(*signatureText);
    if (!signature) return std::nullopt;

    std::int64_t sent = 0;
    if (timestamp->is_number_unsigned()) {
        auto u = timestamp->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        sent = static_cast<std::int64_t>(u);
    } else {
        sent = timestamp->get<std::int64_t>();
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
    // Compared without overflow: a timestamp near the type's ends is simply stale.
    if (sent < now - clockWindowSeconds || sent > now + clockWindowSeconds) return std::nullopt;

    std::vector<Rendezvous::SignedCandidate> signedCandidates;
    for (const auto& c : requestCandidates(request)) signedCandidates.push_back({c.type, c.address});
    auto text = Rendezvous::sessionRequestText(hostID_, sent, *nonce, *ufrag, *password, signedCandidates);
    if (!P256::verifyDER(phone.publicKey, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                   *signature))
        return std::nullopt;
    return *nonce;
}

bool HostAgent::useNonce(const std::string& nonce) {
    LUMETRA_ASSERT_ON(*queue_);
    auto now = clock_.now();
    std::erase_if(seenNonces_, [&](const auto& entry) { return now - entry.second >= nonceMemory; });
    if (seenNonces_.count(nonce)) return false;
    seenNonces_[nonce] = now;
    return true;
}

// ---- Paths and streams ----

Status<NetError> HostAgent::startListener() {
    LUMETRA_ASSERT_ON(*queue_);
    std::weak_ptr<HostAgent> weak = shared_from_this();
    auto parameters = LumetraQUIC::parameters(identity_, true, [weak](ByteView fingerprint) {
        auto self = weak.lock();
        return self && self->acceptsPeer(Bytes(fingerprint.begin(), fingerprint.end()));
    });
    if (!parameters) return fail(parameters.error());
    auto endpoint = QuicEndpoint::create(*parameters, quicQueue_);
    if (!endpoint) return fail(endpoint.error());
    (*endpoint)->setOnStream([weak](std::unique_ptr<QuicStream> stream) {
        auto self = weak.lock();
        if (!self) return;
        auto shared = std::make_shared<std::unique_ptr<QuicStream>>(std::move(stream));
        self->queue_->async([weak, shared] {
            if (auto self = weak.lock()) self->handleConnection(std::move(*shared));
        });
    });
    listenerPort_ = (*endpoint)->localAddress().port;
    listener_ = std::move(*endpoint);
    return {};
}

bool HostAgent::acceptsPeer(const Bytes& fingerprint) {
    bool known = false;
    callOwner([&] { known = phone && phone(fingerprint).has_value(); });
    if (!known) return false;
    LockGuard guard(peersLock_);
    for (const auto& [id, peer] : peerFingerprints_)
        if (peer == fingerprint) return true;
    return false;
}

void HostAgent::handleConnection(std::unique_ptr<QuicStream> stream) {
    LUMETRA_ASSERT_ON(*queue_);
    auto it = byLocalPort_.find(stream->remotePort());
    auto proved = stream->peerFingerprint();
    // The port names the session; the key it proved must be that session's phone.
    if (stream->remoteAddress() != "127.0.0.1" || it == byLocalPort_.end() || !proved ||
        *proved != fingerprintOf(it->second->phone.publicKey)) {
        stream->cancel();
        return;
    }
    auto session = it->second;
    session->streamArrived = true;
    session->openStreams += 1;
    if (session->path)
        handOver(std::move(stream), session);
    else
        session->waitingStreams.push_back(std::move(stream));
}

void HostAgent::handOver(std::unique_ptr<QuicStream> stream, const std::shared_ptr<Session>& session) {
    LUMETRA_ASSERT_ON(*queue_);
    auto once = std::make_shared<std::once_flag>();
    std::weak_ptr<HostAgent> weak = shared_from_this();
    std::weak_ptr<Session> weakSession = session;
    Release release = [once, weak, weakSession] {
        std::call_once(*once, [&] {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([self, weakSession] {
                if (auto s = weakSession.lock()) self->streamEnded(s);
            });
        });
    };
    callOwner([&] {
        if (onStream) onStream(std::move(stream), session->phone, session->path.value_or(""), std::move(release));
    });
}

void HostAgent::streamEnded(const std::shared_ptr<Session>& session) {
    LUMETRA_ASSERT_ON(*queue_);
    session->openStreams -= 1;
    if (session->openStreams <= 0) closeSession(session->id, session.get());
}

std::optional<std::uint16_t> HostAgent::add(const std::shared_ptr<Session>& session) {
    LUMETRA_ASSERT_ON(*queue_);
    // A new request under a live ID replaces the old session; its path would otherwise run on.
    if (sessions_.count(session->id)) closeSession(session->id);
    sessions_[session->id] = session;
    byLocalPort_[session->localPort] = session;
    {
        LockGuard guard(peersLock_);
        peerFingerprints_[session->id] = fingerprintOf(session->phone.publicKey);
    }
    return listenerPort_;
}

void HostAgent::setUpPath(std::string id, Phone phone, std::string ufrag, std::string password,
                          std::vector<Candidate> candidates, std::shared_ptr<RendezvousSocket> socket) {
    LUMETRA_ASSERT_ON(*queue_);
    auto portFailure = [&](const NetError& e) {
        sendIgnoringErrors(socket, {{"type", "reject"},
                                    {"session", id},
                                    {"reason", localized("电脑无法打开网络端口：") + e.description}});
    };
    auto created = PathSetup::create(settings_.path, clock_);
    if (!created) return portFailure(created.error());
    auto session = std::make_shared<Session>();
    session->id = id;
    session->phone = std::move(phone);
    session->setup = *created;
    // Bound when the proxy was made and never changed after.
    session->localPort = session->setup->proxy()->local()->localAddress().port;
    auto port = add(session);
    if (!port) {
        // Recorded without a listener it could never carry a stream; do not keep it.
        closeSession(id, session.get());
        return portFailure(NetError("the QUIC listener isn't ready"));
    }
    auto setup = session->setup;
    // Set on the path's queue before anything gathering posts there.
    setup->queue()->async([setup, port = *port] { setup->proxy()->quicEndpoint = SocketAddress(Bytes{127, 0, 0, 1}, port); });

    std::weak_ptr<HostAgent> weak = shared_from_this();
    setup->gather([weak, session, socket, ufrag = std::move(ufrag), password = std::move(password),
                   candidates = std::move(candidates)](std::vector<Candidate> local) mutable {
        auto self = weak.lock();
        if (!self) return;
        json list = json::array();
        for (const auto& c : local) list.push_back(c.json());
        json accept = {{"type", "accept"},
                       {"session", session->id},
                       {"response",
                        {{"ufrag", session->setup->puncher()->localUfrag},
                         {"password", session->setup->puncher()->localPassword},
                         {"candidates", std::move(list)}}}};
        socket->send(accept, [weak, session, socket, ufrag = std::move(ufrag), password = std::move(password),
                              candidates = std::move(candidates)](Status<NetError> sent) mutable {
            auto self = weak.lock();
            if (!self) return;
            if (!sent) return self->setUpFailed(session, sent.error(), socket);
            session->inbox->next(
                "turn", turnWait, session->setup->queue(),
                SignalInbox::Waiter([weak, session, socket, ufrag = std::move(ufrag), password = std::move(password),
                                     candidates = std::move(candidates)](SignalInbox::Outcome turn) mutable {
                    auto self = weak.lock();
                    if (!self) return;
                    if (!turn) return self->setUpFailed(session, turn.error(), socket);
                    auto credentials = TurnCredentials::fromJSON((*turn)["turn"]);
                    auto name = session->phone.name;
                    session->setup->onPathChange = [weak, name](const std::string& text) {
                        if (auto self = weak.lock()) self->log(name + ": path switched to " + text);
                    };
                    session->setup->onLog = [weak, name](const std::string& text) {
                        if (auto self = weak.lock()) self->log(name + ": " + text);
                    };
                    std::weak_ptr<RendezvousSocket> weakSocket = socket;
                    SignalPipe pipe{[id = session->id, socket](json object, SignalPipe::Sent done) {
                                        socket->send({{"type", "signal"}, {"session", id}, {"data", std::move(object)}},
                                                     std::move(done));
                                    },
                                    session->inbox};
                    session->setup->establish(
                        std::move(ufrag), std::move(password), std::move(candidates), credentials, std::move(pipe),
                        PathSetup::Established([weak, session, socket](Result<std::string, NetError> established) {
                            auto self = weak.lock();
                            if (!self) return;
                            if (!established) return self->setUpFailed(session, established.error(), socket);
                            self->pathReady(session, *established);
                        }));
                }));
        });
    });
}

void HostAgent::setUpFailed(const std::shared_ptr<Session>& session, const NetError& error,
                            const std::shared_ptr<RendezvousSocket>& socket) {
    log(session->phone.name + ": path setup failed: " + error.description);
    sendIgnoringErrors(socket, {{"type", "signal"},
                                {"session", session->id},
                                {"data", {{"error", localized("电脑这边建立路径失败：") + error.description}}}});
    std::weak_ptr<HostAgent> weak = shared_from_this();
    queue_->async([weak, session] {
        if (auto self = weak.lock()) self->closeSession(session->id, session.get());
    });
}

void HostAgent::pathReady(const std::shared_ptr<Session>& session, const std::string& description) {
    std::weak_ptr<HostAgent> weak = shared_from_this();
    queue_->async([weak, session, description] {
        if (auto self = weak.lock()) self->pathReadyOnQueue(session, description);
    });
}

void HostAgent::pathReadyOnQueue(const std::shared_ptr<Session>& session, const std::string& description) {
    LUMETRA_ASSERT_ON(*queue_);
    session->path = description;
    auto waiting = std::move(session->waitingStreams);
    session->waitingStreams.clear();
    for (auto& stream : waiting) handOver(std::move(stream), session);
    log(session->phone.name + ": path ready (" + description + ")");
    std::weak_ptr<HostAgent> weak = shared_from_this();
    std::weak_ptr<Session> weakSession = session;
    queue_->after(noStreamLimit, [weak, weakSession] {
        auto self = weak.lock();
        auto session = weakSession.lock();
        if (!self || !session) return;
        auto it = self->sessions_.find(session->id);
        if (it == self->sessions_.end() || it->second != session || session->streamArrived) return;
        self->log(session->phone.name + ": no session within " + std::to_string(noStreamLimit.count()) +
                  " s, closing the path");
        self->closeSession(session->id, session.get());
    });
}

void HostAgent::deliver(const std::string& id, json item) {
    LUMETRA_ASSERT_ON(*queue_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) it->second->inbox->deliver(std::move(item));
}

void HostAgent::phoneLeft(const std::string& id) {
    LUMETRA_ASSERT_ON(*queue_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->path) return;
    auto session = it->second;
    session->inbox->fail(NetError("the phone left before the path was up"));
    closeSession(id, session.get());
}

void HostAgent::closeSession(const std::string& id, const Session* expected) {
    LUMETRA_ASSERT_ON(*queue_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || (expected && it->second.get() != expected)) return;
    auto session = it->second;
    sessions_.erase(it);
    {
        LockGuard guard(peersLock_);
        peerFingerprints_.erase(id);
    }
    if (session->path) {
        // The summary is the path's to read; it is logged from there.
        std::weak_ptr<HostAgent> weak = shared_from_this();
        session->setup->queue()->async([weak, session] {
            if (auto self = weak.lock()) self->log(session->phone.name + ": path closed (" + session->setup->summary() + ")");
        });
    }
    if (auto p = byLocalPort_.find(session->localPort); p != byLocalPort_.end() && p->second == session)
        byLocalPort_.erase(p);
    for (auto& stream : session->waitingStreams) stream->cancel();
    session->waitingStreams.clear();
    session->inbox->fail(NetError("session closed"));
    session->setup->close();
}

}  // namespace lumetra
