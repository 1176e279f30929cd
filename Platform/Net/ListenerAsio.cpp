#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>

#include "Platform/Dispatch/AsioExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Net/Listener.hpp"
#include "Platform/Net/TcpConnectionAsio.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace lumetra {

namespace {


class TcpListener final : public std::enable_shared_from_this<TcpListener> {
public:
    TcpListener(tcp::endpoint endpoint, ssl_ctx_st* tls, std::shared_ptr<SerialQueue> queue)
        : endpoint_(endpoint), tls_(tls), queue_(std::move(queue)), strand_(executorOf(*queue_)), acceptor_(strand_) {
        if (tls_) SSL_CTX_up_ref(tls_);
    }
    ~TcpListener() {
        if (tls_) SSL_CTX_free(tls_);
    }

    Listener::StateHandler stateHandler;
    Listener::ConnectionHandler connectionHandler;
    // Long enough for a phone behind a relayed path, short enough that a silent peer holds nothing.
    std::chrono::milliseconds handshakeTimeout{10'000};

    void start() {
        auto self = shared_from_this();
        asio::post(strand_, [self] { self->open(); });  // never reports inside start()
    }
    void cancel() {
        auto self = shared_from_this();
        asio::dispatch(strand_, [self] {
            self->cancelled_ = true;
            error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
        });
    }
    uint16_t port() const { return port_.load(); }
    void replaceTls(ssl_ctx_st* tls) {
        if (tls) SSL_CTX_up_ref(tls);
        auto self = shared_from_this();
        asio::dispatch(strand_, [self, tls] {
            if (self->tls_) SSL_CTX_free(self->tls_);
            self->tls_ = tls;
        });
    }

private:
    void fail(const error_code& ec) {
        error_code ignored;
        acceptor_.close(ignored);
        if (cancelled_) return;
        if (stateHandler) stateHandler(Listener::State::failed, Connection::Error{ec.message()});
    }

    void open() {
        if (cancelled_) return;
        error_code ec;
        acceptor_.open(endpoint_.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint_, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(ec);
        port_ = acceptor_.local_endpoint(ec).port();
        if (stateHandler) stateHandler(Listener::State::ready, std::nullopt);
        acceptNext();
    }

    void acceptNext() {
        auto self = shared_from_this();
        acceptor_.async_accept(strand_, [self](const error_code& ec, tcp::socket socket) {
            if (self->cancelled_) return;
            if (ec) {
                // A peer that gave up between SYN and accept is no reason to stop listening.
                if (ec == asio::error::connection_aborted) return self->acceptNext();
                // Out of descriptors or memory: the pending peers wait in the backlog until some close.
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                    ec == asio::error::no_memory || ec.value() == ENFILE)
                    return self->retryAcceptLater();
                return self->fail(ec);
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = makeTcpConnection(std::move(socket), self->tls_, self->handshakeTimeout);
            if (self->connectionHandler) self->connectionHandler(std::move(connection));
            self->acceptNext();
        });
    }

    void retryAcceptLater() {
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec && !self->cancelled_) self->acceptNext();
        });
    }

    tcp::endpoint endpoint_;
    ssl_ctx_st* tls_;
    std::shared_ptr<SerialQueue> queue_;
    QueueExecutor strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_{strand_};
    bool cancelled_ = false;
    std::atomic<uint16_t> port_{0};
};

// What the owner holds: dropping it stops the listener.
class ListenerHandle final : public Listener {
public:
    explicit ListenerHandle(std::shared_ptr<TcpListener> impl) : impl_(std::move(impl)) {}
    ~ListenerHandle() override { impl_->cancel(); }
    void setStateHandler(StateHandler handler) override { impl_->stateHandler = std::move(handler); }
    void setNewConnectionHandler(ConnectionHandler handler) override { impl_->connectionHandler = std::move(handler); }
    void setHandshakeTimeout(std::chrono::milliseconds timeout) override { impl_->handshakeTimeout = timeout; }
    void start() override { impl_->start(); }
    void cancel() override { impl_->cancel(); }
    void replaceTls(ssl_ctx_st* tls) override { impl_->replaceTls(tls); }
    uint16_t port() const override { return impl_->port(); }

private:
    std::shared_ptr<TcpListener> impl_;
};

}  // namespace

Result<std::unique_ptr<Listener>, Connection::Error> Listener::create(const std::string& host, uint16_t port,
                                                                      ssl_ctx_st* tls,
                                                                      std::shared_ptr<SerialQueue> queue) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail(Connection::Error{"not a numeric address: " + host});
    auto impl = std::make_shared<TcpListener>(tcp::endpoint(address, port), tls, std::move(queue));
    return std::unique_ptr<Listener>(std::make_unique<ListenerHandle>(std::move(impl)));
}

}  // namespace lumetra
