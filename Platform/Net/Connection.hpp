#pragma once
// One phone's byte stream: plain TCP, TLS with a pre-shared key over TCP, or (later) a QUIC
// stream. A session runs unchanged on each. Until start() nothing is read or written; from then
// on every handler and completion runs on the queue given to start(). receive(), send() and
// cancel() may be called from any thread once started.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

class SerialQueue;

class Connection {
public:
    enum class State { setup, preparing, ready, failed, cancelled };

    struct Error {
        std::string text;
        // The TLS handshake failed (unknown identity, wrong key, wrong version or suite, or no
        // handshake within its deadline).
        bool tls = false;
    };

    using StateHandler = std::function<void(State, const std::optional<Error>&)>;
    // data (possibly empty), isComplete (the peer ended its side), error.
    using ReceiveHandler = std::function<void(Bytes, bool, const std::optional<Error>&)>;
    using SendCompletion = std::function<void(const std::optional<Error>&)>;

    // Dropping a connection cancels it.
    virtual ~Connection() = default;

    // Starts the connection on `queue` (for TLS: runs the handshake, bounded by its deadline).
    // The handler sees ready, then failed or cancelled at most once.
    virtual void start(std::shared_ptr<SerialQueue> queue, StateHandler onState) = 0;
    // One receive of at least `minimum` and at most `maximum` bytes (fewer at the end). One at
    // a time.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;
    // Sends one complete message. Sends are written whole and in order; each completion runs
    // once its bytes are written, or with the error that stopped them. The completion may be
    // empty. Sending on a cancelled connection completes with an error and harms nothing.
    virtual void send(Bytes data, SendCompletion completion) = 0;
    // A small message that refers to nothing else sent (a pong, a cursor position): it goes
    // before every send waiting that was not sent ahead itself, and does not wait while video
    // waits for the link. Sends ahead keep their order among themselves.
    virtual void sendAhead(Bytes data, SendCompletion completion) { send(std::move(data), std::move(completion)); }
    // Ends the connection gracefully: bytes already written still reach the peer, pending
    // receives and sends complete with an error, the state goes to cancelled. Safe to call more
    // than once, from any thread, and before start() (then nothing is reported).
    virtual void cancel() = 0;

    // The peer's address as numeric text ("100.64.0.2"); empty when unknown.
    virtual std::string remoteAddress() const = 0;
    virtual std::uint16_t remotePort() const { return 0; }
    // The pre-shared-key identity the peer proved in the handshake; none before ready and on
    // connections without TLS.
    virtual std::optional<std::string> pskIdentity() const { return std::nullopt; }
    // How far the peer has acknowledged what was sent, in bytes, rising while it takes data
    // however slowly the path carries it; none where the transport does not tell. Any thread.
    virtual std::optional<std::uint64_t> bytesAcknowledged() const { return std::nullopt; }
};

}  // namespace lumetra
