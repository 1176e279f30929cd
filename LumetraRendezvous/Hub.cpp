#include "LumetraRendezvous/Hub.hpp"

#include "LumetraRendezvous/ServiceChecks.hpp"

namespace rendezvous {

using nlohmann::json;

namespace {

// Websocket close codes (RFC 6455 section 7.4.1).
constexpr std::uint16_t policyViolation = 1008;
constexpr std::uint16_t messageTooBig = 1009;
constexpr std::uint16_t tryAgainLater = 1013;

// A message as it goes out on a socket.
std::string wireText(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

const std::string* stringAt(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

Hub::Hub(ServiceLog& log, HubSettings settings, WallClock wallClock)
    : log_(log), settings_(std::move(settings)), wallClock_(std::move(wallClock)) {}

void Hub::send(Peer& peer, const json& message) { peer.sendText(wireText(message)); }

void Hub::hostOpened(Peer& peer, const std::string& hostID) {
    Host& host = hosts_[&peer];
    host.hostID = hostID;
    host.nonce = base64(randomBytes(24));
    peer.armDeadline(settings_.firstMessageTime);
    send(peer, {{"type", "challenge"}, {"nonce", host.nonce}});
}

void Hub::refuseHost(Peer& peer, Host& host, const std::string& reason) {
    log_.write("host " + escaped(host.hostID) + " refused: " + reason);
    send(peer, {{"type", "refused"}, {"reason", reason}});
    peer.closeWith(policyViolation);
}

void Hub::hostText(Peer& peer, const json& message) {
    auto it = hosts_.find(&peer);
    if (it == hosts_.end()) return;
    Host& host = it->second;
    const std::string* type = stringAt(message, "type");

    if (!host.registered) {
        if (!type || *type != "register") return refuseHost(peer, host, "expected a register message");
        const std::string* keyText = stringAt(message, "publicKey");
        const std::string* signatureText = stringAt(message, "signature");
        auto key = keyText ? unbase64(*keyText) : std::nullopt;
        auto signature = signatureText ? unbase64(*signatureText) : std::nullopt;
        if (!key || !signature) return refuseHost(peer, host, "publicKey or signature missing or not base64");
        if (hostIDOf(*key) != host.hostID) return refuseHost(peer, host, "the key does not match the host ID");
        std::string proof = "lumetra-host-v1|" + host.hostID + "|" + host.nonce;
        if (!verifyRawSignature(*key, proof, *signature)) return refuseHost(peer, host, "bad signature");
        const std::string* name = stringAt(message, "name");
        host.name = name ? *name : "";
        host.registered = true;
        peer.disarmDeadline();
        // A host that registers again (after a network change, say) replaces its older socket.
        auto older = registered_.find(host.hostID);
        if (older != registered_.end() && older->second != &peer) {
            log_.write("host " + host.hostID + ": older socket replaced by a newer registration");
            older->second->closeWith(policyViolation, "replaced by a newer registration");
        }
        registered_[host.hostID] = &peer;
        log_.write("host " + host.hostID + " registered (" + escaped(host.name) + ")");
        send(peer, {{"type", "registered"}});
        return;
    }

    if (!type) return;
    const std::string* sessionID = stringAt(message, "session");
    if (!sessionID) return;
    auto found = sessions_.find(*sessionID);
    if (found == sessions_.end() || found->second.host != &peer) return;
    Session& session = found->second;

    if (*type == "accept") {
        if (session.answered) return;  // exactly one answer per request
        json answer = {{"type", "accepted"}};
        auto response = message.find("response");
        answer["response"] = response != message.end() && response->is_object() ? *response : json::object();
        bool forSession = session.purpose == "session";
        json credentials = forSession ? turnObject(session.hostID) : json();
        if (!credentials.is_null()) answer["turn"] = credentials;
        session.accepted = true;
        answerPhone(session, std::move(answer));
        log_.write("session " + session.id + ": accepted");
        if (forSession) {
            json turnMessage = {{"type", "turn"}, {"session", session.id}};
            if (!credentials.is_null()) turnMessage["turn"] = credentials;
            send(peer, turnMessage);
        }
    } else if (*type == "reject") {
        if (session.answered) return;
        json answer = {{"type", "rejected"}};
        if (const std::string* reason = stringAt(message, "reason")) answer["reason"] = *reason;
        answerPhone(session, std::move(answer));
        log_.write("session " + session.id + ": rejected");
    } else if (*type == "signal") {
        auto data = message.find("data");
        if (!session.accepted || session.purpose != "session" || data == message.end() || !data->is_object()) return;
        if (session.phone) send(*session.phone, {{"type", "signal"}, {"data", *data}});
    }
}

bool Hub::forwardToHost(Peer& phone, const std::string& hostID, Peer& host, const json& message) {
    std::string text = wireText(message);
    std::string what = message.value("type", "message");
    // Measured as it goes out: the added members, and numbers written anew, make it longer than
    // what the phone sent.
    if (text.size() > maxMessageSize) {
        log_.write("phone for " + hostID + ": " + what + " of " + std::to_string(text.size()) +
                   " bytes is more than the host takes, closing");
        phone.closeWith(messageTooBig);
        return false;
    }
    if (host.queuedBytes() + text.size() > maxQueuedBytes / 2) {
        log_.write("phone for " + hostID + ": " + what + " refused, the host has " + std::to_string(host.queuedBytes()) +
                   " bytes waiting, closing");
        phone.closeWith(tryAgainLater);
        return false;
    }
    host.sendText(std::move(text));
    return true;
}

void Hub::answerPhone(Session& session, json answer) {
    session.answered = true;
    if (session.phone) send(*session.phone, answer);
}

void Hub::hostClosed(Peer& peer) {
    auto it = hosts_.find(&peer);
    if (it == hosts_.end()) return;
    Host host = std::move(it->second);
    hosts_.erase(it);
    auto current = registered_.find(host.hostID);
    if (current != registered_.end() && current->second == &peer) {
        registered_.erase(current);
        log_.write("host " + host.hostID + " left");
    }
    for (const auto& id : host.sessions) {
        auto found = sessions_.find(id);
        if (found == sessions_.end()) continue;
        Session& session = found->second;
        // An unanswered phone gets "offline" as its one answer; one setting up its path learns
        // that the host went away.
        if (session.phone && (!session.answered || (session.accepted && session.purpose == "session"))) {
            session.answered = true;
            send(*session.phone, {{"type", "offline"}});
        }
        if (session.phone) phones_[session.phone].session.reset();
        sessions_.erase(found);
    }
}

void Hub::phoneOpened(Peer& peer, const std::string& hostID) {
    phones_[&peer].hostID = hostID;
    peer.armDeadline(settings_.firstMessageTime);
}

void Hub::phoneText(Peer& peer, const json& message) {
    auto it = phones_.find(&peer);
    if (it == phones_.end()) return;
    Phone& phone = it->second;
    const std::string* type = stringAt(message, "type");

    if (!phone.asked) {
        // The first message is the request (one per socket): anything else would wait for the
        // first-message deadline unanswered, and then be logged as a silent socket.
        auto request = message.find("request");
        if (!type || *type != "connect" || request == message.end() || !request->is_object()) {
            log_.write("phone for " + phone.hostID + ": expected a connect request, closing");
            peer.closeWith(policyViolation, "expected a connect request");
            return;
        }
        phone.asked = true;
        peer.disarmDeadline();
        const std::string* purpose = stringAt(*request, "purpose");
        auto host = registered_.find(phone.hostID);
        if (host == registered_.end()) {
            log_.write("connect to " + escaped(phone.hostID) + ": offline");
            send(peer, {{"type", "offline"}});
            return;
        }
        Session session;
        session.id = hex(randomBytes(12));
        // The request passes unchanged, members this service does not know included.
        if (!forwardToHost(peer, phone.hostID, *host->second, {{"type", "connect"}, {"session", session.id}, {"request", *request}}))
            return;
        session.hostID = phone.hostID;
        session.phone = &peer;
        session.host = host->second;
        session.purpose = purpose ? *purpose : "";
        phone.session = session.id;
        hosts_[host->second].sessions.insert(session.id);
        log_.write("connect to " + phone.hostID + ": session " + session.id + " (" + escaped(session.purpose, 20) + ")");
        sessions_.emplace(session.id, std::move(session));
        return;
    }
    if (type && *type == "signal" && phone.session) {
        auto found = sessions_.find(*phone.session);
        auto data = message.find("data");
        if (found == sessions_.end() || !found->second.accepted || found->second.purpose != "session") return;
        if (data == message.end() || !data->is_object()) return;
        forwardToHost(peer, phone.hostID, *found->second.host, {{"type", "signal"}, {"session", found->second.id}, {"data", *data}});
    }
}

void Hub::phoneClosed(Peer& peer) {
    auto it = phones_.find(&peer);
    if (it == phones_.end()) return;
    if (it->second.session) {
        auto found = sessions_.find(*it->second.session);
        if (found != sessions_.end()) {
            Session& session = found->second;
            if (session.host) {
                send(*session.host, {{"type", "closed"}, {"session", session.id}});
                auto host = hosts_.find(session.host);
                if (host != hosts_.end()) host->second.sessions.erase(session.id);
            }
            sessions_.erase(found);
        }
    }
    phones_.erase(it);
}

json Hub::turnObject(const std::string& tag) const {
    const TurnSettings& turn = settings_.turn;
    if (turn.secret.empty()) return nullptr;
    auto password = turnPassword(turn.secret, wallClock_() + turn.ttlSeconds, tag);
    json object = {{"username", password.username}, {"credential", password.credential}, {"ttl", turn.ttlSeconds}};
    if (!turn.realm.empty()) object["realm"] = turn.realm;
    if (!turn.host.empty()) object["uris"] = {"turn:" + turn.host + "?transport=udp"};
    return object;
}

std::optional<std::string> Hub::checkPushEnvelope(const std::string& hostID, const std::string& body) {
    auto envelope = json::parse(body, nullptr, false);
    if (!envelope.is_object()) return "the envelope is not a JSON object";
    const std::string* keyText = stringAt(envelope, "publicKey");
    const std::string* nonce = stringAt(envelope, "nonce");
    const std::string* signatureText = stringAt(envelope, "signature");
    const std::string* request = stringAt(envelope, "request");
    auto timestamp = envelope.find("timestamp");
    if (!keyText || !nonce || !signatureText || !request || timestamp == envelope.end() ||
        !timestamp->is_number_integer() || nonce->size() > 64)
        return "the envelope lacks a member or has one of the wrong type";
    auto key = unbase64(*keyText);
    auto signature = unbase64(*signatureText);
    if (!key || !signature) return "publicKey or signature is not base64";
    if (hostIDOf(*key) != hostID) return "the key does not match the host ID";
    std::int64_t now = wallClock_();
    std::int64_t when = timestamp->get<std::int64_t>();
    if (when < now - pushClockWindow || when > now + pushClockWindow) return "the envelope's time is off";
    std::string canonical =
        "lumetra-apns-v1|" + hostID + "|" + std::to_string(when) + "|" + *nonce + "|" + base64(sha256(*request));
    if (!verifyRawSignature(*key, canonical, *signature)) return "bad signature";
    // Host IDs are all 26 characters long, so the two together are unambiguous.
    if (!pushNonces_.use(hostID + *nonce, now)) return "the nonce was used before";
    return std::nullopt;
}

}  // namespace rendezvous
