// Whether a host is registered at the service right now: one GET of "v1/status/<host ID>".
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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

namespace {

template <class Stream>
std::optional<std::string> get(Stream& stream, const std::string& host, const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(65536);
    http::read(stream, buffer, parser);
    return parser.get().body();
}

}  // namespace

std::optional<bool> RemoteConnector::isOnline(const std::string& hostID, const boost::urls::url& base,
                                              std::chrono::seconds timeout) {
    auto url = Rendezvous::current(base);
    url.segments().push_back("v1");
    url.segments().push_back("status");
    url.segments().push_back(hostID);
    bool secure = url.scheme() != "http";
    std::string host = url.host();
    std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");
    std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        auto endpoints = resolver.resolve(host, port);
        std::optional<std::string> body;
        if (!secure) {
            beast::tcp_stream stream(io);
            stream.expires_after(timeout);
            stream.connect(endpoints);
            body = get(stream, host, target);
        } else {
            crypto::initialiseOpenSSL();  // this may be the process's first use of OpenSSL
            asio::ssl::context context(asio::ssl::context::tls_client);
            context.set_default_verify_paths();
            context.set_verify_mode(asio::ssl::verify_peer);
            beast::ssl_stream<beast::tcp_stream> stream(io, context);
            SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
            stream.set_verify_callback(asio::ssl::host_name_verification(host));
            beast::get_lowest_layer(stream).expires_after(timeout);
            beast::get_lowest_layer(stream).connect(endpoints);
            stream.handshake(asio::ssl::stream_base::client);
            body = get(stream, host, target);
        }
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
