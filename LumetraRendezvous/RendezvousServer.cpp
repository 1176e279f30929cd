// Everything Beast of the service: the listener, HTTP requests and websocket sessions. One I/O
// thread runs it all, so the hub needs no locks.
#include "LumetraRendezvous/RendezvousServer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "LumetraRendezvous/Hub.hpp"

namespace rendezvous {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto requestTime = 30s;
// How long to wait before accepting again when the process is out of descriptors or memory.
constexpr auto acceptPause = 100ms;
// What a queued message costs besides its text (its string and its place in the queue), so that
// a flood of tiny replies counts too.
constexpr size_t queuedMessageCost = 64;

// Websocket close codes (RFC 6455 section 7.4.1).
constexpr std::uint16_t unsupportedData = 1003;
constexpr std::uint16_t invalidPayload = 1007;

// Something the server must end at shut-down.
class Live {
public:
    virtual ~Live() = default;
    virtual void shutDown() = 0;
};

enum class Role { host, phone };

// "/v1/host/<id>" or "/v1/connect/<id>" at the end of the path (a proxy may mount the service
// under a prefix), with a well-formed host ID.
bool routeOf(std::string_view path, std::string_view kind, std::string& hostID) {
    std::string marker = "/v1/" + std::string(kind) + "/";
    auto at = path.rfind(marker);
    if (at == std::string_view::npos) return false;
    std::string_view id = path.substr(at + marker.size());
    if (id.size() != 26 || id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567") != std::string_view::npos) return false;
    hostID = id;
    return true;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

struct RendezvousServer::Impl {
    Impl(const ServiceSettings& settings, ServiceLog& log)
        : settings(settings),
          log(log),
          hub(log, settings.hub, [] { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }),
          acceptor(io),
          signals(io, SIGTERM, SIGINT) {}

    void accept();
    void acceptLater(const beast::error_code& ec);
    // Drops a finished socket; the last one to go during shut-down lets run() return.
    void forget(Live* item) {
        live.erase(item);
        if (stopping && live.empty()) giveUp.cancel();
    }

    ServiceSettings settings;
    ServiceLog& log;
    Hub hub;
    asio::io_context io{1};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    std::unordered_set<Live*> live;
    bool stopping = false;
    asio::steady_timer giveUp{io};
    bool pushFull = false;  // logged once while the forwarder stays full
    asio::steady_timer acceptRetry{io};
    bool acceptFailing = false;  // logged once per spell
    // Last, so it goes first: its thread stops before anything its answers would reach.
    std::unique_ptr<PushForwarder> push;
};

namespace {

using Impl = RendezvousServer::Impl;

template <class Stream>
class WebSocketSession final : public Peer, public Live, public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(Impl& server, Stream stream, Role role, std::string hostID)
        : server_(server), ws_(std::move(stream)), deadline_(ws_.get_executor()), role_(role), hostID_(std::move(hostID)) {}

    void run(http::request<http::string_body> request) {
        beast::get_lowest_layer(ws_).expires_never();  // the websocket's own timeouts take over
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(maxMessageSize);
        ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->server_.live.insert(self.get());
            self->open_ = true;
            if (self->role_ == Role::host) {
                self->server_.hub.hostOpened(*self, self->hostID_);
            } else {
                self->server_.hub.phoneOpened(*self, self->hostID_);
            }
            self->read();
        });
    }

    void sendText(std::string text) override {
        if (closing_) return;
        // The peer would drop the connection over it; this closes it the same way, and says why.
        if (text.size() > maxMessageSize) {
            server_.log.write(who() + ": a message of " + std::to_string(text.size()) + " bytes is more than it takes, closing");
            return closeWith(websocket::close_code::too_big, {});
        }
        size_t cost = text.size() + queuedMessageCost;
        if (queued_ + cost > maxQueuedBytes) return drop();
        queued_ += cost;
        outgoing_.push_back(std::move(text));
        pump();
    }
    size_t queuedBytes() const override { return queued_; }
    void closeWith(std::uint16_t code, std::string reason) override {
        if (closing_) return;
        closing_ = code;
        closeReason_ = std::move(reason);
        pump();
    }
    void armDeadline(std::chrono::seconds after) override {
        deadline_.expires_after(after);
        deadline_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->server_.log.write(self->who() + ": silent for " +
                                    std::to_string(self->server_.hub.settings().firstMessageTime.count()) + " s, closing");
            self->closeWith(websocket::close_code::policy_error, {});
        });
    }
    void disarmDeadline() override { deadline_.cancel(); }
    void shutDown() override { closeWith(websocket::close_code::going_away, {}); }

private:
    void read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            if (ec == websocket::error::message_too_big) refuse("a frame over 65536 bytes", websocket::close_code::too_big);
            return end();
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (!ws_.got_text()) {
            refuse("a binary frame", unsupportedData);
        } else if (text == "ping") {
            sendText("pong");
        } else {
            auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_discarded()) {
                refuse("text that isn't JSON", invalidPayload);
            } else if (!message.is_object()) {
                refuse("JSON that isn't an object", invalidPayload);
            } else if (role_ == Role::host) {
                server_.hub.hostText(*this, message);
            } else {
                server_.hub.phoneText(*this, message);
            }
        }
        read();
    }

    std::string who() const { return (role_ == Role::host ? "host " : "phone for ") + hostID_; }

    void refuse(const char* what, std::uint16_t code) {
        server_.log.write(who() + " sent " + what + ", closing");
        closeWith(code, {});
    }

    // A close frame would wait behind everything the peer does not read: the connection goes at once.
    void drop() {
        server_.log.write(who() + ": stopped reading with " + std::to_string(queued_) + " bytes waiting, dropping");
        closing_ = websocket::close_code::policy_error;
        closeSent_ = true;
        abort();
    }

    void pump() {
        if (writing_ || ended_) return;
        if (!outgoing_.empty()) {
            writing_ = true;
            ws_.text(true);
            ws_.async_write(asio::buffer(outgoing_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
                self->writing_ = false;
                self->queued_ -= self->outgoing_.front().size() + queuedMessageCost;
                self->outgoing_.pop_front();
                if (ec) return self->abort();
                self->pump();
            });
        } else if (closing_ && !closeSent_) {
            closeSent_ = true;
            writing_ = true;
            ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(*closing_), closeReason_), [self = this->shared_from_this()](beast::error_code) {
                self->writing_ = false;
                self->abort();
            });
        }
    }

    void abort() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Once, when the read loop stops: the hub forgets this socket.
    void end() {
        if (ended_) return;
        ended_ = true;
        deadline_.cancel();
        abort();
        if (!open_) return;
        server_.forget(this);
        if (role_ == Role::host) {
            server_.hub.hostClosed(*this);
        } else {
            server_.hub.phoneClosed(*this);
        }
    }

    Impl& server_;
    websocket::stream<Stream> ws_;
    asio::steady_timer deadline_;
    Role role_;
    std::string hostID_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outgoing_;
    size_t queued_ = 0;  // bytes of outgoing_, each message with its cost
    std::optional<std::uint16_t> closing_;
    std::string closeReason_;
    bool writing_ = false;
    bool closeSent_ = false;
    bool open_ = false;
    bool ended_ = false;
};

template <class Stream>
class HttpSession final : public Live, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Impl& server, Stream stream) : server_(server), stream_(std::move(stream)) {}

    void run() {
        server_.live.insert(this);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            read();
        } else {
            beast::get_lowest_layer(stream_).expires_after(requestTime);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (ec) return self->end();
                self->read();
            });
        }
    }
    void shutDown() override {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    void read() {
        parser_.emplace();
        parser_->body_limit(maxMessageSize);
        beast::get_lowest_layer(stream_).expires_after(requestTime);
        http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->onRead(ec);
        });
    }

    void onRead(beast::error_code ec) {
        if (ec == http::error::body_limit) return respond(http::status::payload_too_large, {{"error", "body too large"}}, false);
        if (ec) return end();
        auto request = parser_->release();
        std::string path(pathOf(request.target()));
        std::string hostID;
        if (websocket::is_upgrade(request)) {
            Role role;
            if (routeOf(path, "host", hostID)) {
                role = Role::host;
            } else if (routeOf(path, "connect", hostID)) {
                role = Role::phone;
            } else {
                return respond(http::status::not_found, {{"error", "no such websocket"}}, false);
            }
            server_.forget(this);
            std::make_shared<WebSocketSession<Stream>>(server_, std::move(stream_), role, hostID)->run(std::move(request));
            return;
        }
        bool keepAlive = request.keep_alive();
        if (routeOf(path, "status", hostID)) {
            if (request.method() != http::verb::get) return respond(http::status::method_not_allowed, {{"error", "use GET"}}, keepAlive);
            return respond(http::status::ok, {{"online", server_.hub.isOnline(hostID)}}, keepAlive);
        }
        if (routeOf(path, "apns", hostID)) {
            if (request.method() != http::verb::post) return respond(http::status::method_not_allowed, {{"error", "use POST"}}, keepAlive);
            if (auto refusal = server_.hub.checkPushEnvelope(hostID, request.body())) {
                server_.log.write("push relay for " + hostID + " refused: " + *refusal);
                return respond(http::status::forbidden, {{"error", *refusal}}, keepAlive);
            }
            if (!server_.push) return respond(http::status::service_unavailable, {{"error", "this service forwards no pushes"}}, keepAlive);
            // The push service may take seconds: the forwarder's thread carries it, the answer is posted back.
            std::string inner = nlohmann::json::parse(request.body(), nullptr, false).value("request", "");
            auto taken = server_.push->forward(hostID, inner, [self = this->shared_from_this(), hostID, keepAlive](PushForwarder::Outcome outcome) {
                asio::post(self->server_.io, [self, outcome = std::move(outcome), hostID, keepAlive] {
                    self->server_.pushFull = false;
                    if (auto* refusal = std::get_if<PushForwarder::Refusal>(&outcome)) {
                        self->server_.log.write("push relay for " + hostID + " failed: " + refusal->text);
                        return self->respond(refusal->upstream ? http::status::bad_gateway : http::status::forbidden,
                                             {{"error", refusal->text}}, keepAlive);
                    }
                    const auto& answer = std::get<PushForwarder::Answer>(outcome);
                    nlohmann::json reply = {{"status", answer.status}, {"body", answer.body}};
                    if (answer.channelID) reply["channelID"] = *answer.channelID;
                    self->respond(http::status::ok, reply, keepAlive);
                });
            });
            if (taken == PushForwarder::Taken::hostBusy)
                return respond(http::status::too_many_requests, {{"error", "too many pushes in flight for this host"}}, keepAlive);
            if (taken == PushForwarder::Taken::full) {
                if (!server_.pushFull) server_.log.write("push relay full: answering 503 until a push finishes");
                server_.pushFull = true;
                return respond(http::status::service_unavailable, {{"error", "the push relay is busy"}}, keepAlive);
            }
            return;
        }
        respond(http::status::not_found, {{"error", "not found"}}, keepAlive);
    }

    void respond(http::status status, const nlohmann::json& body, bool keepAlive) {
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        response->set(http::field::content_type, "application/json");
        response->keep_alive(keepAlive);
        response->body() = body.dump();
        response->prepare_payload();
        http::async_write(stream_, *response, [self = this->shared_from_this(), response](beast::error_code ec, size_t) {
            if (ec || !response->keep_alive()) return self->end();
            self->read();
        });
    }

    void end() {
        server_.forget(this);
        shutDown();
    }

    Impl& server_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void RendezvousServer::Impl::accept() {
    acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        // A peer that gave up between SYN and accept is no reason to wait; anything else (out of
        // descriptors above all) would fail again at once and spin.
        if (ec && ec != asio::error::connection_aborted) return acceptLater(ec);
        if (!ec) {
            if (acceptFailing) {
                acceptFailing = false;
                log.write("accepting connections again");
            }
            socket.set_option(tcp::no_delay(true), ec);
            if (tls) {
                std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(*this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls))->run();
            } else {
                std::make_shared<HttpSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)))->run();
            }
        }
        accept();
    });
}

void RendezvousServer::Impl::acceptLater(const beast::error_code& ec) {
    if (!acceptFailing) {
        acceptFailing = true;
        log.write("cannot accept connections (" + ec.message() + "), trying again every 100 ms");
    }
    acceptRetry.expires_after(acceptPause);
    acceptRetry.async_wait([this](beast::error_code waited) {
        if (!waited && !stopping) accept();
    });
}

std::unique_ptr<RendezvousServer> RendezvousServer::create(const ServiceSettings& settings, ServiceLog& log, std::string& error) {
    auto impl = std::make_unique<Impl>(settings, log);
    impl->push = PushForwarder::make(settings.push, error);
    if (!error.empty()) return nullptr;
    if (!settings.tlsCertificate.empty()) {
        impl->tls.emplace(ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
        beast::error_code ec;
        impl->tls->use_certificate_chain_file(settings.tlsCertificate, ec);
        if (!ec) impl->tls->use_private_key_file(settings.tlsKey, ssl::context::pem, ec);
        if (ec) {
            error = "cannot load the TLS certificate or key: " + ec.message();
            return nullptr;
        }
    }
    beast::error_code ec;
    auto address = asio::ip::make_address(settings.listenAddress, ec);
    if (ec) {
        error = "bad listen address " + settings.listenAddress;
        return nullptr;
    }
    tcp::endpoint endpoint(address, settings.listenPort);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + settings.listenAddress + ":" + std::to_string(settings.listenPort) + ": " + ec.message();
        return nullptr;
    }
    return std::unique_ptr<RendezvousServer>(new RendezvousServer(std::move(impl)));
}

RendezvousServer::RendezvousServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RendezvousServer::~RendezvousServer() = default;

std::uint16_t RendezvousServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void RendezvousServer::run() {
    Impl& impl = *impl_;
    auto where = impl.acceptor.local_endpoint();
    std::string turn = impl.settings.hub.turn.secret.empty() ? "no TURN credentials"
                                                          : "TURN credentials for " + (impl.settings.hub.turn.host.empty() ? std::string("an unnamed server") : impl.settings.hub.turn.host);
    impl.log.write("listening on " + where.address().to_string() + ":" + std::to_string(where.port()) + " (" +
                   (impl.tls ? "https, wss" : "http, ws") + "; " + turn + ")");
    impl.signals.async_wait([&](beast::error_code ec, int signal) {
        if (ec) return;
        impl.log.write(std::string("stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
        impl.stopping = true;
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        impl.acceptRetry.cancel();
        auto live = impl.live;
        for (Live* each : live) each->shutDown();
        if (impl.live.empty()) return;
        // Peers that never answer the close frame are not waited for.
        impl.giveUp.expires_after(3s);
        impl.giveUp.async_wait([&](beast::error_code ec) {
            if (!ec) impl.io.stop();
        });
    });
    impl.accept();
    impl.io.run();
    impl.log.write("stopped");
}

}  // namespace rendezvous
