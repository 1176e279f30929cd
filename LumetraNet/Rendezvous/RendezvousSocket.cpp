// The only source that includes Beast on the client side: it costs 15 to 25 s per file to
// compile, so everything websocket lives here.
#include "LumetraNet/Rendezvous/RendezvousSocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"

namespace lumetra {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto openTimeout = 30s;

NetError connectionError(const std::string& stage, const beast::error_code& ec) {
    return NetError(NetError::Next::retry, stage + ": " + ec.message());
}

// The websocket over plain TCP or over TLS, behind one interface so that the socket's logic
// exists once.
class Link {
public:
    using Done = std::function<void(beast::error_code)>;
    using ReadDone = std::function<void(beast::error_code, size_t)>;
    using OpenDone = std::function<void(beast::error_code, std::string stage)>;
    virtual ~Link() = default;
    virtual void open(const std::string& host, const std::string& port, const std::string& target, OpenDone done) = 0;
    virtual void read(beast::flat_buffer& buffer, ReadDone done) = 0;
    virtual bool gotText() const = 0;
    virtual void write(const std::string& text, ReadDone done) = 0;
    virtual void close(websocket::close_code code, Done done) = 0;
    // Drops the connection without a close handshake.
    virtual void abort() = 0;
};

template <class Next>
class LinkOver final : public Link {
public:
    template <class... Args>
    LinkOver(QueueExecutor executor, Args&&... args)
        : executor_(executor), resolver_(executor), ws_(std::forward<Args>(args)...) {
        ws_.read_message_max(RendezvousSocket::maxMessageSize);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    }

    void open(const std::string& host, const std::string& port, const std::string& target, OpenDone done) override {
        resolver_.async_resolve(host, port, [this, host, port, target, done](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return done(ec, "cannot resolve " + host);
            auto& tcpStream = beast::get_lowest_layer(ws_);
            tcpStream.expires_after(openTimeout);
            tcpStream.async_connect(results, [this, host, port, target, done](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return done(ec, "cannot connect to " + host + ":" + port);
                // Signalling is many small frames: without this, Nagle's algorithm holds each
                // one back until the previous one is acknowledged (40 ms of delayed ACK).
                beast::error_code ignored;
                beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
                secure(host, [this, host, port, target, done](beast::error_code ec) {
                    if (ec) return done(ec, "TLS handshake with " + host);
                    beast::get_lowest_layer(ws_).expires_never();  // the websocket's own timeouts take over
                    bool defaultPort = port == (std::is_same_v<Next, beast::tcp_stream> ? "80" : "443");
                    ws_.async_handshake(defaultPort ? host : host + ":" + port, target, [done](beast::error_code ec) {
                        done(ec, "websocket handshake");
                    });
                });
            });
        });
    }
    void read(beast::flat_buffer& buffer, ReadDone done) override { ws_.async_read(buffer, std::move(done)); }
    bool gotText() const override { return ws_.got_text(); }
    void write(const std::string& text, ReadDone done) override {
        ws_.text(true);
        ws_.async_write(asio::buffer(text), std::move(done));
    }
    void close(websocket::close_code code, Done done) override { ws_.async_close(code, std::move(done)); }
    void abort() override {
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void secure(const std::string& host, Done done);

    QueueExecutor executor_;
    tcp::resolver resolver_;
    websocket::stream<Next> ws_;
};

template <>
void LinkOver<beast::tcp_stream>::secure(const std::string&, Done done) {
    done({});
}

template <>
void LinkOver<beast::ssl_stream<beast::tcp_stream>>::secure(const std::string& host, Done done) {
    SSL* ssl = ws_.next_layer().native_handle();
    beast::error_code addressError;
    asio::ip::make_address(host, addressError);
    bool isAddress = !addressError;
    // Names get SNI and a host-name check; an address literal is matched against the
    // certificate's IP entries (SNI carries no addresses, RFC 6066 section 3).
    bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) return done(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().async_handshake(ssl::stream_base::client, std::move(done));
}

}  // namespace

struct RendezvousSocket::Impl {
    struct Outgoing {
        std::string text;
        SendDone done;
    };

    Impl(Clock& clock) : clock(clock), created(clock.now()) { stamp(); }

    void stamp() { lastReceivedNs.store(clock.now().time_since_epoch().count()); }

    Clock& clock;
    Clock::TimePoint created;
    std::atomic<Clock::Duration::rep> lastReceivedNs{0};

    // Queue-owned below.
    std::optional<ssl::context> tls;
    std::unique_ptr<Link> link;
    bool open = false;
    bool writing = false;
    std::optional<websocket::close_code> closeWanted;
    bool closeSent = false;
    std::optional<NetError> failure;  // set once the socket can no longer be used
    std::deque<Outgoing> outgoing;
    ReceiveDone receiveDone;
    bool reading = false;
    beast::flat_buffer buffer;

    using Self = std::shared_ptr<RendezvousSocket>;
    static void pump(const Self& self);
    static void readNext(const Self& self);
    static void finishRead(const Self& self, beast::error_code ec);
    static void failWith(const Self& self, NetError error);
    static void closeWith(const Self& self, websocket::close_code code);
    static void abortLink(const Self& self);
};

// Starts whatever can go now: the read a receive waits for, the next frame to write, or the
// close handshake once the writes before it are out.
void RendezvousSocket::Impl::pump(const Self& self) {
    auto& impl = *self->impl_;
    if (!impl.open || impl.failure) return;
    if (impl.receiveDone && !impl.reading) readNext(self);
    if (impl.writing) return;
    if (!impl.outgoing.empty()) {
        impl.writing = true;
        auto text = std::make_shared<std::string>(std::move(impl.outgoing.front().text));
        impl.link->write(*text, [self, text](beast::error_code ec, size_t) {
            auto& impl = *self->impl_;
            impl.writing = false;
            if (impl.outgoing.empty()) return;  // failed meanwhile; its sends were answered
            auto done = std::move(impl.outgoing.front().done);
            impl.outgoing.pop_front();
            if (ec) {
                auto error = connectionError("websocket send", ec);
                failWith(self, error);
                if (done) done(fail(error));
                return;
            }
            if (done) done({});
            pump(self);
        });
        return;
    }
    if (impl.closeWanted && !impl.closeSent) {
        impl.closeSent = true;
        impl.writing = true;
        impl.link->close(*impl.closeWanted, [self](beast::error_code) {
            auto& impl = *self->impl_;
            impl.writing = false;
            failWith(self, NetError("the rendezvous socket is closed"));
            impl.link->abort();
        });
    }
}

void RendezvousSocket::Impl::readNext(const Self& self) {
    auto& impl = *self->impl_;
    impl.reading = true;
    impl.buffer.clear();
    impl.link->read(impl.buffer, [self](beast::error_code ec, size_t) { finishRead(self, ec); });
}

void RendezvousSocket::Impl::finishRead(const Self& self, beast::error_code ec) {
    auto& impl = *self->impl_;
    impl.reading = false;
    if (ec == websocket::error::message_too_big) impl.stamp();  // a frame did arrive
    if (ec) {
        NetError error = ec == websocket::error::closed
                             ? NetError(NetError::Next::retry, "the rendezvous service closed the connection")
                             : connectionError("websocket receive", ec);
        if (impl.closeWanted) error = NetError("the rendezvous socket is closed");
        failWith(self, std::move(error));
        return;
    }
    impl.stamp();
    if (!impl.receiveDone) return;  // nobody asks any more
    std::string text = beast::buffers_to_string(impl.buffer.data());
    Result<nlohmann::json, NetError> result = fail(NetError("rendezvous sent binary data"));
    if (impl.link->gotText()) {
        if (text == "pong") {
            readNext(self);
            return;
        }
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            result = fail(NetError("rendezvous sent text that isn't JSON"));
        } else if (!value.is_object()) {
            result = fail(NetError("rendezvous sent something that isn't a JSON object"));
        } else {
            result = std::move(value);
        }
    }
    auto done = std::move(impl.receiveDone);
    impl.receiveDone = nullptr;
    done(std::move(result));
    pump(self);
}

// Ends the socket for good: every waiting operation fails with `error`.
void RendezvousSocket::Impl::failWith(const Self& self, NetError error) {
    auto& impl = *self->impl_;
    if (impl.failure) return;
    impl.failure = error;
    auto outgoing = std::move(impl.outgoing);
    impl.outgoing.clear();
    auto receiveDone = std::move(impl.receiveDone);
    impl.receiveDone = nullptr;
    if (!impl.closeSent && impl.link) impl.link->abort();
    for (auto& item : outgoing)
        if (item.done) item.done(fail(error));
    if (receiveDone) receiveDone(fail(error));
}

void RendezvousSocket::Impl::closeWith(const Self& self, websocket::close_code code) {
    auto& impl = *self->impl_;
    if (impl.closeWanted || impl.failure) return;
    impl.closeWanted = code;
    if (!impl.open) return failWith(self, NetError("the rendezvous socket is closed"));
    pump(self);
    // A peer that has gone, or holds a frame half sent, never finishes the handshake.
    std::weak_ptr<RendezvousSocket> weak = self;
    self->queue_->after(RendezvousSocket::closeLimit, [weak] {
        if (auto socket = weak.lock()) abortLink(socket);
    });
}

void RendezvousSocket::Impl::abortLink(const Self& self) {
    auto& impl = *self->impl_;
    failWith(self, NetError("the rendezvous socket is closed"));
    // Also when a close handshake already holds the link: its read ends with the TCP socket.
    if (impl.link) impl.link->abort();
}

std::shared_ptr<RendezvousSocket> RendezvousSocket::create(const boost::urls::url& url, Clock& clock) {
    auto socket = std::shared_ptr<RendezvousSocket>(new RendezvousSocket(SerialQueue::create("dev.lumetra.rendezvous", clock), clock));
    socket->queue_->async([socket, url] {
        auto& impl = *socket->impl_;
        auto executor = executorOf(*socket->queue_);
        bool secure = url.scheme() == "wss";
        if (!secure && url.scheme() != "ws") {
            impl.failure = NetError(NetError::Next::fatal, "not a websocket URL: " + std::string(url.buffer()));
            return;
        }
        std::string host = url.host_type() == boost::urls::host_type::ipv6 ? url.host_address() : url.host();
        std::string port = url.has_port() ? std::string(url.port()) : secure ? "443" : "80";
        std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
        if (url.has_query()) target += "?" + std::string(url.encoded_query());
        if (secure) {
            crypto::initialiseOpenSSL();  // this may be the process's first use of OpenSSL
            impl.tls.emplace(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(impl.tls->native_handle(), TLS1_2_VERSION);
            // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR replace it when set.
            impl.tls->set_default_verify_paths();
            impl.link = std::make_unique<LinkOver<beast::ssl_stream<beast::tcp_stream>>>(executor, executor, *impl.tls);
        } else {
            impl.link = std::make_unique<LinkOver<beast::tcp_stream>>(executor, executor);
        }
        impl.link->open(host, port, target, [socket](beast::error_code ec, const std::string& stage) {
            auto& impl = *socket->impl_;
            if (impl.failure) return;  // closed while opening
            if (ec) return Impl::failWith(socket, connectionError(stage, ec));
            impl.open = true;
            Impl::pump(socket);
        });
    });
    return socket;
}

RendezvousSocket::RendezvousSocket(std::shared_ptr<SerialQueue> queue, Clock& clock)
    : queue_(std::move(queue)), impl_(std::make_unique<Impl>(clock)) {}

RendezvousSocket::~RendezvousSocket() = default;

Clock::TimePoint RendezvousSocket::lastReceived() const {
    return Clock::TimePoint(Clock::Duration(impl_->lastReceivedNs.load()));
}

void RendezvousSocket::send(const nlohmann::json& object, SendDone done) {
    std::string text;
    try {
        text = object.dump();
    } catch (const nlohmann::json::exception& e) {
        queue_->async([done = std::move(done), message = std::string(e.what())] {
            done(fail(NetError(NetError::Next::fatal, "cannot serialise a rendezvous message: " + message)));
        });
        return;
    }
    sendText(std::move(text), std::move(done));
}

void RendezvousSocket::sendText(std::string text, SendDone done) {
    queue_->async([self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
        auto& impl = *self->impl_;
        if (impl.failure || impl.closeWanted) {
            done(fail(impl.failure.value_or(NetError("the rendezvous socket is closed"))));
            return;
        }
        impl.outgoing.push_back({std::move(text), std::move(done)});
        Impl::pump(self);
    });
}

void RendezvousSocket::receive(ReceiveDone done) {
    queue_->async([self = shared_from_this(), done = std::move(done)]() mutable {
        auto& impl = *self->impl_;
        if (impl.failure) return done(fail(*impl.failure));
        if (impl.receiveDone) return done(fail(NetError(NetError::Next::fatal, "a receive is already waiting")));
        impl.receiveDone = std::move(done);
        Impl::pump(self);
    });
}

void RendezvousSocket::cancelReceive() {
    queue_->async([self = shared_from_this()] { Impl::closeWith(self, websocket::close_code::going_away); });
}

void RendezvousSocket::close() {
    queue_->async([self = shared_from_this()] { Impl::closeWith(self, websocket::close_code::normal); });
}

void RendezvousSocket::abort() {
    queue_->async([self = shared_from_this()] { Impl::abortLink(self); });
}

}  // namespace lumetra
