#pragma once
// A port nobody held a moment ago on an IPv4 address, for a server that must be told its port
// (a settings file, a command line). 0 when none could be had.
// The port comes from below the kernel's ephemeral range: bind(0) and every outgoing connection
// draw from that range, so a port found there can be handed to another socket (a stand-in
// server, a client's source port) between this check and the server's own bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace lumetra::test {

inline bool portIsFree(int type, const char* host, std::uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    bool ok = ::inet_pton(AF_INET, host, &address.sin_addr) == 1 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) port = ntohs(address.sin_port);
    ::close(fd);
    return ok;
}

inline std::uint16_t freePortOfType(int type, const char* host) {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low > 12000) {
        static thread_local std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<unsigned> pick(10000, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto port = static_cast<std::uint16_t>(pick(random));
            if (portIsFree(type, host, port)) return port;
        }
    }
    std::uint16_t any = 0;  // no room below the range: any port the kernel gives
    return portIsFree(type, host, any) ? any : 0;
}

inline std::uint16_t freeTcpPort(const char* host = "127.0.0.1") { return freePortOfType(SOCK_STREAM, host); }
inline std::uint16_t freeUdpPort(const char* host = "127.0.0.1") { return freePortOfType(SOCK_DGRAM, host); }

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, with its port; -1 when none
// could be had.
inline int loopbackListener(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A TCP port on 127.0.0.1 that refuses every connection while this lives: bound, never
// listening, so no other socket of a parallel test can take it meanwhile. port() is 0 when
// none could be had.
class RefusingTcpPort {
public:
    RefusingTcpPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingTcpPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingTcpPort(const RefusingTcpPort&) = delete;
    RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace lumetra::test
