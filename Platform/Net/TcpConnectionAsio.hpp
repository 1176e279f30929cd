#pragma once
// Backend-private: the Asio TCP connection (plain or TLS) that the listener hands out.
#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "Platform/Net/Connection.hpp"

struct ssl_ctx_st;

namespace lumetra {

// `socket` is connected and not yet read from; `tls` null means plain TCP, else an SSL is made
// from it (which keeps the context alive) when the connection starts.
std::unique_ptr<Connection> makeTcpConnection(boost::asio::ip::tcp::socket socket, ssl_ctx_st* tls,
                                              std::chrono::milliseconds handshakeTimeout);

}  // namespace lumetra
