#pragma once
// What the service knows and decides, apart from sockets: which host is registered under which
// host ID, which phone waits on which session, and where each message goes. Single-threaded:
// the server calls it from its one I/O thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "LumetraRendezvous/ServiceChecks.hpp"
#include "LumetraRendezvous/ServiceLog.hpp"

namespace rendezvous {

// The largest message a host's or a phone's websocket takes; anything longer makes it drop the
// connection, so nothing longer is ever sent to one.
constexpr size_t maxMessageSize = 65536;
// What may wait to be written to one socket before the server drops it as a reader that stopped
// reading. Phones' requests fill at most half of a host's, so that phones cannot push a host out.
constexpr size_t maxQueuedBytes = 1 << 20;

// One websocket as the hub sees it. The server keeps it alive until it reports it closed.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void sendText(std::string text) = 0;
    // Bytes queued for this socket and not yet written.
    virtual size_t queuedBytes() const = 0;
    // Sends a close frame after what is queued; the server then reports the socket closed.
    virtual void closeWith(std::uint16_t code, std::string reason = {}) = 0;
    // Closes the socket unless disarmed before `after` passes.
    virtual void armDeadline(std::chrono::seconds after) = 0;
    virtual void disarmDeadline() = 0;
};

struct TurnSettings {
    std::string secret;  // empty: no TURN credentials are issued
    std::string realm;
    std::string host;    // the TURN server the credentials are for, named in the "turn" object
    std::int64_t ttlSeconds = 86400;
};

struct HubSettings {
    TurnSettings turn;
    // How long a socket may stay silent before its first expected message ("register" after the
    // challenge, "connect" from a phone).
    std::chrono::seconds firstMessageTime{30};
};

class Hub {
public:
    // How far a push envelope's time may be from ours, and how long its nonce stays used.
    static constexpr std::int64_t pushClockWindow = 120;
    static constexpr std::int64_t pushNonceMemory = 240;

    using WallClock = std::function<std::int64_t()>;  // seconds since 1970
    Hub(ServiceLog& log, HubSettings settings, WallClock wallClock);
    const HubSettings& settings() const { return settings_; }

    void hostOpened(Peer& peer, const std::string& hostID);
    void hostText(Peer& peer, const nlohmann::json& message);
    void hostClosed(Peer& peer);

    void phoneOpened(Peer& peer, const std::string& hostID);
    void phoneText(Peer& peer, const nlohmann::json& message);
    void phoneClosed(Peer& peer);

    bool isOnline(const std::string& hostID) const { return registered_.count(hostID) != 0; }
    size_t registeredCount() const { return registered_.size(); }
    size_t sessionCount() const { return sessions_.size(); }

    // A push relay envelope for `hostID`: none when it is sound (key of that host ID, time within
    // the window, fresh nonce, signature over the canonical text), else the refusal's text.
    std::optional<std::string> checkPushEnvelope(const std::string& hostID, const std::string& body);

private:
    struct Host {
        std::string hostID;
        std::string nonce;
        std::string name;
        bool registered = false;
        std::set<std::string> sessions;
    };
    struct Session {
        std::string id;
        std::string hostID;
        Peer* phone = nullptr;
        Peer* host = nullptr;
        std::string purpose;
        bool answered = false;
        bool accepted = false;
    };
    struct Phone {
        std::string hostID;
        std::optional<std::string> session;
        bool asked = false;
    };

    void refuseHost(Peer& peer, Host& host, const std::string& reason);
    // Hands a phone's message to its host unless the host could not take it: too long for its
    // websocket, or the host already has its share of phones' bytes waiting. Then the phone
    // alone is closed. False when it was not forwarded.
    bool forwardToHost(Peer& phone, const std::string& hostID, Peer& host, const nlohmann::json& message);
    void answerPhone(Session& session, nlohmann::json answer);
    nlohmann::json turnObject(const std::string& tag) const;
    static void send(Peer& peer, const nlohmann::json& message);

    ServiceLog& log_;
    HubSettings settings_;
    WallClock wallClock_;
    std::unordered_map<Peer*, Host> hosts_;
    std::unordered_map<std::string, Peer*> registered_;
    std::unordered_map<Peer*, Phone> phones_;
    std::unordered_map<std::string, Session> sessions_;
    NonceMemory pushNonces_{pushNonceMemory};  // host ID and nonce
};

}  // namespace rendezvous
