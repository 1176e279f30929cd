#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

// What the pairing QR code tells a phone on the Tailscale network: how to reach the Mac and the
// pending pairing's pre-shared key. The app may append the rendezvous items after `key`; the
// parser ignores them.
struct PairingLink {
    static constexpr std::string_view scheme = "lumetra";

    std::string hostName;                // "name"
    std::string address;                 // "addr", Tailscale IPv4 in dotted decimal
    std::optional<std::string> dnsName;  // "dns"
    std::uint16_t port = 0;              // "port"
    std::string pairingID;               // "id", the key's identity
    Bytes key;                           // "key", base64url

    // lumetra://pair?name=..&addr=..[&dns=..]&port=..&id=..&key=.., values percent-encoded.
    std::string url() const;
    // name, addr, [dns,] port, id, key (base64url), in this order, not yet encoded.
    std::vector<std::pair<std::string, std::string>> queryItems() const;
    // lumetra://pair with `items` in their order, every name and value percent-encoded ("&",
    // "=", "+", "#" and every byte outside the unreserved set always).
    static std::string urlWithItems(const std::vector<std::pair<std::string, std::string>>& items);

    // None unless the scheme is "lumetra" and the host "pair" (exactly), and name, addr, port,
    // id and key are present with a port of 0 to 65535, a 32-byte key and a non-empty id. The
    // first occurrence of a repeated item counts; items without "=" and unknown items are
    // ignored. Never throws or logs.
    static std::optional<PairingLink> parse(std::string_view url);

    bool operator==(const PairingLink&) const = default;
};

}  // namespace lumetra
