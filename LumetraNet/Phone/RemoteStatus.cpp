// Whether a host is registered at the service right now: one GET of "v1/status/<host ID>".
// Every step is asynchronous under one deadline: Beast's stream expiry applies only to its
// asynchronous calls, and a service that accepts and never answers must not hold the phone.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "LumetraNet/Phone/RemoteConnector.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct StatusTarget {
    std::string host;        // for the resolver and the certificate: an IPv6 address without brackets
    std::string port;
    std::string hostHeader;  // as the URL has it: brackets and any explicit port kept
    std::string path;
};

template <class Stream>
asio::awaitable<std::string> get(Stream& stream, const StatusTarget& target) {
    http::request<http::empty_body> request{http::verb::get, target.path, 11};
    request.set(http::field::host, target.hostHeader);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(65536);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    co_return parser.get().body();
}

// The streams live with the caller; this only runs the steps on them.
asio::awaitable<void> fetch(const StatusTarget& target, tcp::resolver& resolver, beast::tcp_stream& plain,
                            beast::ssl_stream<beast::tcp_stream>* tls, std::chrono::steady_clock::time_point deadline,
                            std::optional<std::string>& body) {
    auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
    auto& lowest = tls ? beast::get_lowest_layer(*tls) : plain;
    lowest.expires_at(deadline);  // covers connect, handshake, write and read together
    co_await lowest.async_connect(endpoints, asio::use_awaitable);
    if (!tls) {
        body = co_await get(plain, target);
        co_return;
    }
    co_await tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    body = co_await get(*tls, target);
}

}  // namespace

std::optional<bool> RemoteConnector::isOnline(const std::string& hostID, const boost::urls::url& base,
                                              std::chrono::seconds timeout) {
    bool secure = Rendezvous::current(base).scheme() != "http";
    // The same joining as the socket URLs (one "/" between the base's path and ours, whether or
    // not the base ends in one); only host, port and path are used, so the scheme it sets does
    // not matter.
    auto url = Rendezvous::webSocketURL(base, "v1/status");
    url.segments().push_back(hostID);
    StatusTarget target;
    target.host = url.host_address();
    target.port = url.port().empty() ? (secure ? "443" : "80") : std::string(url.port());
    target.hostHeader = url.encoded_host_and_port();
    target.path = url.encoded_path();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        beast::tcp_stream plain(io);
        std::optional<asio::ssl::context> context;
        std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
        if (secure) {
            crypto::initialiseOpenSSL();  // this may be the process's first use of OpenSSL
            context.emplace(asio::ssl::context::tls_client);
            context->set_default_verify_paths();
            context->set_verify_mode(asio::ssl::verify_peer);
            tls.emplace(io, *context);
            // No server name for an address literal, as TLS wants.
            if (url.host_type() == boost::urls::host_type::name)
                SSL_set_tlsext_host_name(tls->native_handle(), target.host.c_str());
            tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
        }
        std::optional<std::string> body;
        bool finished = false;
        asio::co_spawn(io, fetch(target, resolver, plain, tls ? &*tls : nullptr, deadline, body),
                       [&finished](std::exception_ptr) { finished = true; });
        io.run_until(deadline);
        if (!finished) {
            // Past the deadline (the resolver is not under the stream's expiry): cancel what is
            // left and let the steps end before their objects go.
            resolver.cancel();
            beast::error_code ignored;
            (tls ? beast::get_lowest_layer(*tls) : plain).socket().close(ignored);
            io.restart();
            io.run();
            return std::nullopt;
        }
        if (!body) return std::nullopt;
        auto parsed = nlohmann::json::parse(*body, nullptr, false);
        if (!parsed.is_object()) return std::nullopt;
        auto online = parsed.find("online");
        if (online == parsed.end() || !online->is_boolean()) return std::nullopt;
        return online->get<bool>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace lumetra
