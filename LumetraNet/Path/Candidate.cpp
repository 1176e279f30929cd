#include "LumetraNet/Path/Candidate.hpp"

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

std::vector<Candidate> hostCandidatesFrom(const std::vector<IPv4InterfaceAddress>& interfaces, std::uint16_t port) {
    std::vector<Candidate> out;
    for (const auto& i : interfaces) {
        const auto& a = i.address;
        if (!i.up || i.loopback || isTunnel(i.interfaceName)) continue;
        if (a[0] == 169 && a[1] == 254) continue;
        if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) continue;
        out.push_back({SocketAddress(Bytes(a.begin(), a.end()), port), "host"});
    }
    return out;
}

std::vector<Candidate> hostCandidates(std::uint16_t port) { return hostCandidatesFrom(ipv4InterfaceAddresses(), port); }

std::vector<Candidate> peerCandidates(const std::vector<Candidate>& candidates, size_t limit) {
    std::vector<Candidate> distinct;
    for (const auto& c : candidates) {
        if (std::none_of(distinct.begin(), distinct.end(), [&](const Candidate& d) { return d.sameTarget(c); }))
            distinct.push_back(c);
    }
    if (distinct.size() <= limit) return distinct;
    std::stable_partition(distinct.begin(), distinct.end(),
                          [](const Candidate& c) { return c.type == "srflx" || c.type == "relay"; });
    distinct.resize(limit);
    return distinct;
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
