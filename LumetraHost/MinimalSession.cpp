#include "LumetraHost/MinimalSession.hpp"

#include <unistd.h>

#include "LumetraHost/ConnectionLog.hpp"
#include "LumetraHost/PairingStore.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

namespace {

const Logger& log() {
    static const Logger logger("session");
    return logger;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "Mac";
    return name;
}

bool isPairingIdentity(const std::optional<std::string>& identity) {
    return identity && identity->starts_with("pair-");
}

}  // namespace

std::shared_ptr<MinimalSession> MinimalSession::create(std::unique_ptr<Connection> connection, std::string peer,
                                                       std::string peerAddress, PairingStore& store,
                                                       ConnectionLog& log) {
    return std::shared_ptr<MinimalSession>(
        new MinimalSession(std::move(connection), std::move(peer), std::move(peerAddress), store, log));
}

MinimalSession::MinimalSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress,
                               PairingStore& store, ConnectionLog& log)
    : connection_(std::move(connection)),
      peer_(std::move(peer)),
      peerAddress_(std::move(peerAddress)),
      store_(store),
      log_(log),
      queue_(SerialQueue::create("dev.lumetra.host.session")) {}

void MinimalSession::start() {
    std::weak_ptr<MinimalSession> weak = weak_from_this();
    connection_->start(queue_, [weak](Connection::State state, const std::optional<Connection::Error>& error) {
        if (auto self = weak.lock()) self->connectionStateChanged(state, error);
    });
    receiveNext();
}

void MinimalSession::connectionStateChanged(Connection::State state, const std::optional<Connection::Error>& error) {
    if (state == Connection::State::failed) {
        if (error && error->tls) {
            tlsFailed_ = true;
            close("TLS 认证失败（未配对或密钥不对）：" + error->text);
        } else {
            close("connection failed: " + (error ? error->text : std::string()));
        }
    } else if (state == Connection::State::cancelled) {
        close(std::nullopt);
    }
}

void MinimalSession::receiveNext() {
    std::weak_ptr<MinimalSession> weak = weak_from_this();
    connection_->receive(1, 65536, [weak](Bytes data, bool isComplete, const std::optional<Connection::Error>& error) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (!data.empty()) {
            auto messages = self->decoder_.append(data);
            if (!messages) return self->close("protocol error: " + messages.error().description());
            for (const auto& message : *messages) self->handle(message);
        }
        if (error) {
            if (!self->closed_) self->close("receive failed: " + error->text);
        } else if (!isComplete) {
            if (!self->closed_) self->receiveNext();
        } else {
            self->close("client disconnected");
        }
    });
}

void MinimalSession::handle(const Message& message) {
    const bool pairingOnly = isPairingIdentity(connection_->pskIdentity());
    if (auto* ping = std::get_if<msg::Ping>(&message)) {
        send(msg::Pong{ping->id, ping->sentMicros});
        return;
    }
    if (auto* request = std::get_if<msg::PairRequest>(&message)) {
        pair(*request);
        return;
    }
    if (pairingOnly) {
        fail(ErrorCode::unauthorized, "未授权");
        return;
    }
    if (auto* hello = std::get_if<msg::Hello>(&message)) {
        if (hello->version != lumetraProtocolVersion) {
            fail(ErrorCode::versionMismatch, "主机协议版本是 v" + std::to_string(lumetraProtocolVersion) + "，客户端是 v" +
                                                 std::to_string(hello->version) + "，请把两边都更新到最新版");
            return;
        }
        send(msg::HelloAck{lumetraProtocolVersion, hostName()});
        saidHello_ = true;
        if (onHello) onHello(*this);
    } else if (std::holds_alternative<msg::Bye>(message)) {
        close("client ended the session");
    }
}

// Pairing trusts the identity the handshake proved; the id in the message counts only on a
// connection without TLS (pairing switched off, or the loopback test mode).
void MinimalSession::pair(const msg::PairRequest& request) {
    auto proven = connection_->pskIdentity();
    auto device = store_.confirmPairing(proven ? *proven : request.pairingID, request.deviceName);
    if (!device) {
        fail(ErrorCode::unauthorized, "配对码已过期或已经用过。请在 Mac 菜单里重新点「配对新手机」再扫一次");
        return;
    }
    log_.write("paired " + request.deviceName + " as " + device->id + " (" + peer_ + ")");
    std::weak_ptr<MinimalSession> weak = weak_from_this();
    send(msg::PairResult{device->id, device->key, hostName()}, [weak](const std::optional<Connection::Error>&) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->after(std::chrono::milliseconds(500), [weak] {
            if (auto again = weak.lock()) again->close("paired");
        });
    });
}

void MinimalSession::send(const Message& message, Connection::SendCompletion completion) {
    auto frame = framed(message);
    if (!frame) return;
    connection_->send(std::move(frame.value()), std::move(completion));
}

void MinimalSession::fail(ErrorCode code, const std::string& text) {
    log().error(text);
    std::weak_ptr<MinimalSession> weak = weak_from_this();
    send(msg::Error{code, text}, [weak, text](const std::optional<Connection::Error>&) {
        if (auto self = weak.lock()) self->close(text);
    });
}

void MinimalSession::close(const std::optional<std::string>& reason) {
    if (closed_) return;
    closed_ = true;
    connection_->cancel();
    if (onClose) onClose(*this, reason);
}

}  // namespace lumetra
