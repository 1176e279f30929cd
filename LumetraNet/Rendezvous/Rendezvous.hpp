#pragma once
// The rendezvous service's addresses and the two proofs built on shared secrets and keys.
#include <boost/url/url.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

struct Rendezvous {
    // The built-in service address (TLS).
    static const boost::urls::url& defaultURL();
    // The host of the service's former built-in address; addresses on it map to defaultURL().
    static constexpr std::string_view formerHost = "relay.lumetra.app";

    static boost::urls::url current(const boost::urls::url& url);
    // current(base) with `path` appended as a path component; "ws" for a plain-HTTP base,
    // "wss" otherwise.
    static boost::urls::url webSocketURL(const boost::urls::url& base, std::string_view path);

    // "lumetra-host-v1|" + hostID + "|" + nonce, the bytes the host signs.
    static Bytes hostProofMessage(std::string_view hostID, std::string_view nonce);
    // HMAC-SHA256 under the pairing code of "lumetra-pair-v1|" + hostID + "|" + base64 of the
    // phone's fingerprint. Compare with crypto::constantTimeEquals.
    static Bytes pairingProof(ByteView code, std::string_view hostID, ByteView phoneFingerprint);
};

// The host as a phone keeps it.
struct RemoteHost {
    std::string hostID;
    Bytes fingerprint;
    boost::urls::url rendezvous;
    std::string name;

    bool operator==(const RemoteHost&) const = default;
    // {"hostID", "fingerprint" (standard base64), "rendezvous" (absolute URL), "name"}.
    std::string toJSON() const;
};

// The rendezvous part of the pairing link, appended after the Tailscale items.
struct RemotePairingLink {
    std::string name;         // the host's name
    std::string hostID;
    Bytes fingerprint;        // of the host's key
    Bytes code;               // the pending pairing's 32-byte code
    boost::urls::url rendezvous;

    // v=2, name, host, fp (base64url), code (base64url), rv (absolute URL), in this order.
    std::vector<std::pair<std::string, std::string>> queryItems() const;
};

}  // namespace lumetra
