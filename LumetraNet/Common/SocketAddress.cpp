#include "LumetraNet/Common/SocketAddress.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace lumetra {

std::optional<SocketAddress> SocketAddress::parse(std::string_view text, std::uint16_t port) {
    std::string zeroTerminated(text);
    if (zeroTerminated.find('\0') != std::string::npos) return std::nullopt;
    Bytes v4(4);
    if (inet_pton(AF_INET, zeroTerminated.c_str(), v4.data()) == 1) return SocketAddress(std::move(v4), port);
    Bytes v6(16);
    if (inet_pton(AF_INET6, zeroTerminated.c_str(), v6.data()) == 1) return SocketAddress(std::move(v6), port);
    return std::nullopt;
}

std::string SocketAddress::description() const {
    std::string out;
    if (isIPv4()) {
        for (size_t i = 0; i < 4; ++i) {
            if (i) out += '.';
            out += std::to_string(host[i]);
        }
    } else {
        out += '[';
        for (size_t group = 0; group < 8; ++group) {
            unsigned value = 0;
            if (2 * group + 1 < host.size()) value = (unsigned(host[2 * group]) << 8) | host[2 * group + 1];
            char buf[8];
            std::snprintf(buf, sizeof buf, "%x", value);
            if (group) out += ':';
            out += buf;
        }
        out += ']';
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace lumetra
