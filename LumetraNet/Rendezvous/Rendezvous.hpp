#pragma once
// The rendezvous service's addresses, the texts that prove identity on its channel, and the
// host record a phone keeps with the pairing link's items that carry it.
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/SocketAddress.hpp"

namespace lumetra {

struct Rendezvous {
    // The built-in service address (https, no path). A build setting (LUMETRA_RENDEZVOUS_URL);
    // the default names no real host, since no public service exists for this system.
    static const boost::urls::url& defaultURL();
    // The former built-in address (LUMETRA_RENDEZVOUS_LEGACY_URL); every URL on its host maps to
    // defaultURL().
    static const boost::urls::url& legacyURL();

    // defaultURL() when `url`'s host equals the legacy host exactly (case-sensitive), else `url`.
    static boost::urls::url current(const boost::urls::url& url);
    // current(base) with `path` appended as a path component; scheme "ws" for an "http" base,
    // "wss" for anything else.
    static boost::urls::url webSocketURL(const boost::urls::url& base, std::string_view path);

    // "lumetra-host-v1|" + hostID + "|" + nonce: the bytes the host signs (raw r || s) when it
    // registers.
    static Bytes hostProofMessage(std::string_view hostID, std::string_view nonce);
    // HMAC-SHA256 under the pairing code of "lumetra-pair-v1|" + hostID + "|" + standard base64
    // of the phone's fingerprint. Compare with crypto::constantTimeEquals.
    static Bytes pairingProof(ByteView code, std::string_view hostID, ByteView phoneFingerprint);

    // One candidate as the session-request text lists it: type, one blank, address text.
    struct SignedCandidate {
        std::string type;
        SocketAddress address;
    };
    // The text a phone signs (DER) for a session request and the host rebuilds to verify it:
    // "lumetra-connect-v1|" host ID "|" timestamp "|" nonce "|" ufrag "|" password "|"
    // candidates joined by ",".
    static std::string sessionRequestText(std::string_view hostID, std::int64_t timestamp, std::string_view nonce,
                                          std::string_view ufrag, std::string_view password,
                                          const std::vector<SignedCandidate>& candidates);
};

// The host as a phone keeps it after pairing through the service.
struct RemoteHost {
    std::string hostID;              // 26 lower-case Base32 characters
    Bytes fingerprint;               // SHA-256 of the host's X9.63 public key
    boost::urls::url rendezvous;     // the service's base URL
    std::string name;

    // The URL is compared as text: Boost.URL 1.81's own comparison reads out of bounds on
    // some URLs without an authority ("https:.").
    bool operator==(const RemoteHost& other) const {
        return hostID == other.hostID && fingerprint == other.fingerprint &&
               rendezvous.buffer() == other.rendezvous.buffer() && name == other.name;
    }
    // {"hostID", "fingerprint" (standard base64), "rendezvous" (absolute URL text), "name"}.
    std::string toJSON() const;
    // All four keys required with those types; the error names the first one that is not.
    static Result<RemoteHost, std::string> fromJSON(std::string_view text);
};

// The rendezvous items of the pairing link.
struct RemotePairingLink {
    RemoteHost host;
    Bytes code;  // 32 bytes: the pending pairing's code or the review code

    bool operator==(const RemotePairingLink&) const = default;

    // v=2, name, host, fp (base64url), code (base64url), rv (absolute URL), in this order,
    // unescaped: whoever builds the URL escapes them.
    std::vector<std::pair<std::string, std::string>> queryItems() const;

    // The link read back from a pairing URL; none as soon as an item is missing or does not fit
    // (version 2, a 26-character host ID that is the Base32 of the fingerprint's first 16 bytes,
    // 32-byte fingerprint and code, an http or https "rv"). Never throws or logs.
    static std::optional<RemotePairingLink> fromURL(std::string_view url);
};

}  // namespace lumetra
