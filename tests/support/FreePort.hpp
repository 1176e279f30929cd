#pragma once
// A port nobody held a moment ago on an IPv4 address, for a server that must be told its port
// (a settings file, a command line). 0 when none could be had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace lumetra::test {

inline std::uint16_t freePortOfType(int type, const char* host) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::inet_pton(AF_INET, host, &address.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

inline std::uint16_t freeTcpPort(const char* host = "127.0.0.1") { return freePortOfType(SOCK_STREAM, host); }
inline std::uint16_t freeUdpPort(const char* host = "127.0.0.1") { return freePortOfType(SOCK_DGRAM, host); }

}  // namespace lumetra::test
