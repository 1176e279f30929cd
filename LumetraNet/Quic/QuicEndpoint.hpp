#pragma once
// Our QUIC endpoint on one UDP socket: the loopback listener of the host (server) or the
// phone-side dialer (client). Connections are told apart by their connection IDs, so many share
// the socket. Every client-initiated bidirectional stream is one `Connection` that a session
// runs on unchanged; a send's completion runs once its bytes are packed into sent packets, so a
// sender that waits for it is held to what congestion and flow control allow.
//
// Threads: all protocol work, timers and the certificate check run on the endpoint's queue
// (given to create(), with its clock). The streams' handlers run on the queue each stream was
// started on. The endpoint never waits synchronously on another queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Common/SocketAddress.hpp"
#include "LumetraNet/Quic/LumetraQUIC.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Net/Connection.hpp"

namespace lumetra {

// One bidirectional stream of a QUIC connection.
class QuicStream : public Connection {
public:
    // The pin of the peer's certificate, once the handshake accepted it.
    virtual std::optional<Bytes> peerFingerprint() const = 0;
    // The local address of the endpoint the stream runs on.
    virtual SocketAddress localAddress() const = 0;
};

class QuicEndpoint {
public:
    struct Stats {
        std::uint64_t datagramsSent = 0;
        std::uint64_t datagramsReceived = 0;
        std::uint64_t bytesSent = 0;
        std::uint64_t largestSent = 0;   // bytes of the largest datagram sent
        std::uint64_t connections = 0;   // connections made or accepted so far
        std::uint64_t handshakeFailures = 0;
    };
    // A new stream from a client, handed over not started (server side), on the endpoint's queue.
    using StreamHandler = std::function<void(std::unique_ptr<QuicStream>)>;

    // Binds the UDP socket (server: 127.0.0.1 whatever `localHost` says; client: `localHost`,
    // default 0.0.0.0) on an ephemeral port. Fails with the socket's error or
    // "cannot build the TLS identity".
    static Result<std::unique_ptr<QuicEndpoint>, NetError> create(QuicParameters parameters,
                                                                 std::shared_ptr<SerialQueue> queue);
    // Closes every connection (CONNECTION_CLOSE to each peer) and the socket.
    ~QuicEndpoint();
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;

    SocketAddress localAddress() const;
    // Server side; set it before the first client can arrive. Any thread.
    void setOnStream(StreamHandler handler);
    // Client side: a new QUIC connection to `remote` carrying one stream, made but not started.
    // Its start() runs the handshake; the stream reports ready when the server has confirmed it,
    // failed (`tls` set) when either side refused the other or no handshake came within 10 s, and
    // the connection closes when the stream is cancelled and its last bytes are acknowledged.
    std::unique_ptr<QuicStream> connect(const SocketAddress& remote);
    // Any thread.
    Stats stats() const;

    struct Impl;

private:
    explicit QuicEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace lumetra
