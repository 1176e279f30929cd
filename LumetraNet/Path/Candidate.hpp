#pragma once
// A connectivity candidate (an address under which a device might be reached), its JSON form in
// rendezvous messages and relay signals, the device's own interface ("host") candidates, and the
// random ICE-style credential strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "LumetraNet/Common/SocketAddress.hpp"
#include "Platform/Net/InterfaceAddresses.hpp"

namespace lumetra {

struct Candidate {
    SocketAddress address;
    // "host", "srflx", "prflx" or "relay"; carried unchanged, and looked at only when a peer's
    // list is cut (peerCandidates).
    std::string type;

    // {"ip": the host bytes in decimal joined by ".", "port": integer, "type": text}.
    nlohmann::json json() const;
    // "ip" a numeric address text (never resolved), "port" an integer (clamped to 0...65535),
    // "type" a text; any other member is ignored. None otherwise.
    static std::optional<Candidate> fromJSON(const nlohmann::json& object);

    // Two candidates are the same target when address bytes and port are equal; the type is not
    // looked at.
    bool sameTarget(const Candidate& other) const { return address == other.address; }
};

// The rule over a listing of IPv4 addresses, in its order: up, not loopback, not a tunnel
// interface, not link-local 169.254/16 nor shared address space 100.64/10. The same address on
// two interfaces gives two candidates.
std::vector<Candidate> hostCandidatesFrom(const std::vector<IPv4InterfaceAddress>& interfaces, std::uint16_t port);
// The rule over this machine's interfaces (empty when they cannot be listed).
std::vector<Candidate> hostCandidates(std::uint16_t port);

// The distinct targets of a peer's list (the first of each address), at most `limit` of them.
// A cut keeps the "srflx" and "relay" candidates first, then the rest in the peer's order: a
// peer with many local interfaces (bridges of containers) lists its host candidates first and
// its server-reflexive one last, and that one is what a punch through its NAT needs.
std::vector<Candidate> peerCandidates(const std::vector<Candidate>& candidates, size_t limit);

// `length` characters drawn uniformly from a-z, A-Z, 0-9 with the system's secure generator.
std::string randomString(size_t length);

}  // namespace lumetra
