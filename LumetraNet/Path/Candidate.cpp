#include "LumetraNet/Path/Candidate.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

namespace {
constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The system's tunnel interfaces: VPN and overlay networks, never a way in from the outside.
bool isTunnel(std::string_view name) {
    for (std::string_view prefix : {"utun", "tun", "wg", "tailscale"}) {
        if (name.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}
}  // namespace

nlohmann::json Candidate::json() const {
    std::string ip;
    for (size_t i = 0; i < address.host.size(); ++i) {
        if (i) ip += '.';
        ip += std::to_string(address.host[i]);
    }
    return {{"ip", ip}, {"port", address.port}, {"type", type}};
}

std::optional<Candidate> Candidate::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto ip = object.find("ip");
    auto port = object.find("port");
    auto type = object.find("type");
    if (ip == object.end() || !ip->is_string() || port == object.end() || !port->is_number_integer() ||
        type == object.end() || !type->is_string())
        return std::nullopt;
    std::uint16_t clamped = 0;
    if (port->is_number_unsigned()) {
        clamped = static_cast<std::uint16_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 65535));
    } else {
        clamped = static_cast<std::uint16_t>(std::clamp<std::int64_t>(port->get<std::int64_t>(), 0, 65535));
    }
    auto address = SocketAddress::parse(ip->get<std::string>(), clamped);
    if (!address) return std::nullopt;
    return Candidate{*address, type->get<std::string>()};
}

std::vector<Candidate> hostCandidatesFrom(const std::vector<InterfaceAddress>& interfaces, std::uint16_t port) {
    std::vector<Candidate> out;
    for (const auto& i : interfaces) {
        if (!i.ipv4 || i.address.size() != 4 || !i.up || i.loopback || isTunnel(i.name)) continue;
        if (i.address[0] == 169 && i.address[1] == 254) continue;
        if (i.address[0] == 100 && i.address[1] >= 64 && i.address[1] <= 127) continue;
        out.push_back({SocketAddress(i.address, port), "host"});
    }
    return out;
}

std::vector<Candidate> hostCandidates(std::uint16_t port) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> interfaces;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        InterfaceAddress entry;
        entry.name = a->ifa_name ? a->ifa_name : "";
        entry.up = (a->ifa_flags & IFF_UP) != 0;
        entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        entry.ipv4 = a->ifa_addr->sa_family == AF_INET;
        if (entry.ipv4) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
            entry.address.assign(bytes, bytes + 4);
        }
        interfaces.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return hostCandidatesFrom(interfaces, port);
}

std::string randomString(size_t length) {
    std::string out;
    out.reserve(length);
    std::array<std::uint8_t, 64> pool{};
    size_t used = pool.size();
    while (out.size() < length) {
        if (used == pool.size()) {
            crypto::fillRandom(pool);
            used = 0;
        }
        auto byte = pool[used++];
        // 248 = 4 × 62: rejecting the rest keeps every character equally likely.
        if (byte < 248) out += alphabet[byte % alphabet.size()];
    }
    return out;
}

}  // namespace lumetra
