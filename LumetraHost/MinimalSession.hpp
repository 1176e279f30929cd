#pragma once
// A stand-in for the full session until it lands: runs the connection on its own queue
// ("dev.lumetra.host.session"), answers hello with helloAck and ping with pong, pairs a phone
// that proved the pending key, and ends on bye, on the end of the stream or on an error. It
// streams nothing. A connection that proved only the pending pairing key ("pair-") may only
// pair: anything else but ping is refused with `unauthorized`.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraCore/Message.hpp"
#include "Platform/Net/Connection.hpp"

namespace lumetra {

class ConnectionLog;
class PairingStore;
class SerialQueue;

class MinimalSession final : public std::enable_shared_from_this<MinimalSession> {
public:
    // `store` and `log` outlive the session.
    static std::shared_ptr<MinimalSession> create(std::unique_ptr<Connection> connection, std::string peer,
                                                  std::string peerAddress, PairingStore& store, ConnectionLog& log);

    // Set before start(); called on the session queue.
    std::function<void(MinimalSession&)> onHello;
    std::function<void(MinimalSession&, const std::optional<std::string>& reason)> onClose;

    void start();

    const std::string& peer() const { return peer_; }
    const std::string& peerAddress() const { return peerAddress_; }
    // Read after onClose (or on the session queue).
    bool saidHello() const { return saidHello_; }
    bool tlsFailed() const { return tlsFailed_; }

private:
    MinimalSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress,
                   PairingStore& store, ConnectionLog& log);
    void connectionStateChanged(Connection::State state, const std::optional<Connection::Error>& error);
    void receiveNext();
    void handle(const Message& message);
    void pair(const msg::PairRequest& request);
    void send(const Message& message, Connection::SendCompletion completion = {});
    void fail(ErrorCode code, const std::string& text);
    void close(const std::optional<std::string>& reason);

    std::unique_ptr<Connection> connection_;
    std::string peer_;
    std::string peerAddress_;
    PairingStore& store_;
    ConnectionLog& log_;
    std::shared_ptr<SerialQueue> queue_;
    FrameDecoder decoder_;
    bool saidHello_ = false;
    bool tlsFailed_ = false;
    bool closed_ = false;
};

}  // namespace lumetra
