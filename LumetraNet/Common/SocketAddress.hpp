#pragma once
// An IPv4 or IPv6 address with a port: the address value every network component passes around.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

struct SocketAddress {
    Bytes host;  // network byte order: 4 bytes for IPv4, 16 for IPv6
    std::uint16_t port = 0;

    SocketAddress() = default;
    SocketAddress(Bytes host, std::uint16_t port) : host(std::move(host)), port(port) {}
    // A numeric IPv4 text, else a numeric IPv6 text; none for anything else (no name look-up).
    static std::optional<SocketAddress> parse(std::string_view text, std::uint16_t port);

    bool isIPv4() const { return host.size() == 4; }
    // "192.0.2.7:3478", or "[2001:db8:0:0:0:0:0:1]:443": IPv6 is printed without "::" shortening,
    // because signed candidate texts are compared byte for byte by both sides.
    std::string description() const;

    bool operator==(const SocketAddress&) const = default;
};

}  // namespace lumetra

template <>
struct std::hash<lumetra::SocketAddress> {
    size_t operator()(const lumetra::SocketAddress& a) const noexcept {
        size_t h = std::hash<std::uint16_t>()(a.port);
        for (auto b : a.host) h = h * 131 + b;
        return h;
    }
};
