#pragma once
#include <optional>
#include <string>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

// The user and node behind a tailnet address, as the Tailscale tool's `whois --json` reports it.
struct TailscaleWhois {
    std::string loginName;
    std::string nodeName;  // the node's short name; may be empty
    std::optional<std::string> os;

    // Reads `Node.ComputedName` (else the first label of `Node.Name`), `Node.Hostinfo.OS` and
    // `UserProfile.LoginName`; other keys are ignored, a null optional key counts as absent.
    // Fails, with a text saying why, on anything that is not JSON, a missing `Node`,
    // `UserProfile` or `LoginName`, or a read key of the wrong type. Pure; any thread.
    static Result<TailscaleWhois, std::string> parse(ByteView json);

    bool operator==(const TailscaleWhois&) const = default;
};

}  // namespace lumetra
