#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::TailscalePath {

// The one-line path text for the peer that holds `peerAddress` in the Tailscale tool's
// `status --json` output: "直连 <CurAddr>", "Peer Relay <PeerRelay>", "中继 DERP-<Relay>" or
// "路径未知". None when the output does not parse, has no usable `Peer` object, or no peer holds
// the address. Pure; any thread.
std::optional<std::string> describe(ByteView statusJSON, std::string_view peerAddress);

}  // namespace lumetra::TailscalePath
