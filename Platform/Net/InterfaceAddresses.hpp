#pragma once
// The IPv4 addresses of this machine's network interfaces, as the system lists them now.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumetra {

struct IPv4InterfaceAddress {
    std::string interfaceName;          // "eth0", "tailscale0"
    std::array<uint8_t, 4> address{};   // network order: 100.64.0.1 is {100, 64, 0, 1}
    bool up = false;
    bool loopback = false;

    // Dotted decimal, "100.64.0.1".
    std::string text() const;
};

// Empty when the list cannot be read.
std::vector<IPv4InterfaceAddress> ipv4InterfaceAddresses();

}  // namespace lumetra
