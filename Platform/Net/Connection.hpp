#pragma once
// One stream connection to a peer: plain TCP, TLS with a pre-shared key over TCP, and later a
// QUIC stream. A session runs unchanged on any of them. Until start() nothing is read or
// written; from then on the state handler, receive handlers and send completions run on the
// queue given to start(). receive, send and cancel may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

class SerialQueue;

struct ConnectionError {
    enum class Domain { posix, tls };
    Domain domain = Domain::posix;
    int code = 0;
    std::string text;

    bool isTLS() const { return domain == Domain::tls; }
};

class Connection {
public:
    enum class State { ready, failed, cancelled };
    // `error` is set for failed only.
    using StateHandler = std::function<void(State, const ConnectionError* error)>;
    // Data (possibly empty), whether the peer ended the stream, or an error.
    using ReceiveHandler = std::function<void(Bytes data, bool isComplete, std::optional<ConnectionError> error)>;
    using SendCompletion = std::function<void(std::optional<ConnectionError> error)>;

    virtual ~Connection() = default;

    // Set before start().
    virtual void setStateHandler(StateHandler handler) = 0;
    // Takes the connection onto `queue` and opens it: for TLS the handshake runs, bounded by
    // its deadline, and failed reports a TLS error when it does not complete.
    virtual void start(std::shared_ptr<SerialQueue> queue) = 0;
    // Between `minimum` (at least 1) and `maximum` bytes; one receive at a time.
    virtual void receive(size_t minimum, size_t maximum, ReceiveHandler handler) = 0;
    // Sends go out whole and in order; each completion runs once its bytes were written, or
    // with the error that stopped them.
    virtual void send(Bytes data, SendCompletion completion = {}) = 0;
    // Closes gracefully (written data still reaches the peer) and reports cancelled. Pending
    // receives and sends complete with an error. Idempotent.
    virtual void cancel() = 0;

    // The peer's address as numeric text and its port.
    virtual std::string remoteHost() const = 0;
    virtual uint16_t remotePort() const = 0;
    // The pre-shared-key identity the peer proved in the handshake; nullopt before ready and on
    // connections without TLS.
    virtual std::optional<std::string> pskIdentity() const = 0;
};

}  // namespace lumetra
