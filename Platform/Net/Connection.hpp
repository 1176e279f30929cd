#pragma once
// One phone's byte stream: plain TCP, TLS-PSK over TCP, or a QUIC stream. A session runs
// unchanged on each. All callbacks run on the queue given to start().
#include <cstddef>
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
        // The TLS handshake failed (unknown identity, wrong key, wrong version or suite).
        bool tls = false;
    };

    using StateHandler = std::function<void(State, const std::optional<Error>&)>;
    // data (possibly empty), isComplete (the peer ended its side), error.
    using ReceiveHandler = std::function<void(Bytes, bool, const std::optional<Error>&)>;
    using SendCompletion = std::function<void(const std::optional<Error>&)>;

    virtual ~Connection() = default;

    // Starts the connection (for TLS: runs the handshake). The handler sees ready, then failed
    // or cancelled at most once. `queue` must outlive the connection's work; weak owners are
    // the caller's business.
    virtual void start(std::shared_ptr<SerialQueue> queue, StateHandler onState) = 0;
    // One receive of at least `minimum` and at most `maximum` bytes (fewer at the end).
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;
    // Sends one complete message. Sends are written in order. The completion may be empty.
    // Sending on a cancelled connection completes with an error and harms nothing.
    virtual void send(Bytes data, SendCompletion completion) = 0;
    // Ends the connection; pending receives and sends complete with an error; the state goes to
    // cancelled. Safe to call more than once and from any thread.
    virtual void cancel() = 0;

    // The peer's address as text, for logs ("100.64.0.2"); empty when unknown.
    virtual std::string remoteAddress() const = 0;
};

}  // namespace lumetra
