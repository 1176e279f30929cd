#pragma once
// A TCP listener on one local address and port, handing out unstarted connections: plain, or
// TLS with pre-shared keys from an OpenSSL context (LumetraTLS::parameters). Everything runs on
// the queue given to create(); cancel() may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumetraCore/Result.hpp"
#include "Platform/Net/Connection.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace lumetra {

class Listener {
public:
    enum class State { ready, failed };
    using StateHandler = std::function<void(State, const std::optional<Connection::Error>& error)>;
    using ConnectionHandler = std::function<void(std::unique_ptr<Connection>)>;

    // `host` must be a numeric IPv4 or IPv6 address; `tls` null means plain TCP, else the
    // listener takes a reference of its own. Fails at once on an unusable address.
    static Result<std::unique_ptr<Listener>, Connection::Error> create(const std::string& host, uint16_t port,
                                                                     ssl_ctx_st* tls,
                                                                     std::shared_ptr<SerialQueue> queue);
    virtual ~Listener() = default;

    // Set before start().
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(ConnectionHandler handler) = 0;
    // How long a TLS handshake may take before the connection fails (default 10 s).
    virtual void setHandshakeTimeout(std::chrono::milliseconds timeout) = 0;
    // Binds (address reuse allowed) and listens; reports ready, or failed with the reason.
    virtual void start() = 0;
    // Connections accepted from now on use `tls` (a reference of its own; the old one is let go).
    // The socket stays open, so peers already waiting in its backlog are not reset.
    virtual void replaceTls(ssl_ctx_st* tls) = 0;
    // Stops accepting; connections already handed out live on. Nothing is reported after it.
    // Dropping the listener cancels it.
    virtual void cancel() = 0;

    // The bound port once ready (the real one when created with port 0).
    virtual uint16_t port() const = 0;
};

}  // namespace lumetra
