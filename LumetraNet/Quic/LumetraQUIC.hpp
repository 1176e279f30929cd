#pragma once
// The QUIC and TLS settings both ends of a remote session use: the application protocol, the
// datagram and idle limits, TLS 1.3, both sides presenting their self-signed device certificate,
// and trust by pinning alone: a peer is accepted exactly when the caller's test accepts the
// SHA-256 of its certificate's public key. No authority, name or date is looked at.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"

namespace lumetra {

class Connection;

// One end's parameters. The accept test runs on the endpoint's queue, inside the handshake
// (see QuicEndpoint): it must be thread-safe and may wait on another queue only if that queue
// never waits on the endpoint's.
struct QuicParameters {
    using Accept = std::function<bool(ByteView fingerprint)>;

    std::shared_ptr<const DeviceIdentity> identity;  // null: no certificate (tests of refusal only)
    bool isServer = false;
    Accept accept;
    // Where the endpoint binds: the server always 127.0.0.1, the client any local address.
    std::string localHost;
    // What the client offers and the server accepts; only tests change it.
    std::vector<std::string> alpn;
};

struct LumetraQUIC {
    static constexpr std::string_view alpn = "lumetra/1";
    // The datagram proxy's size limit too.
    static constexpr std::size_t maxUDPPayloadSize = 1350;
    static constexpr std::chrono::milliseconds idleTimeout{15000};
    static constexpr unsigned minimumTLSVersion = 0x0304;  // TLS 1.3, no maximum

    // Fails with "cannot build the TLS identity" when the identity's certificate and key do not
    // load into the TLS library.
    static Result<QuicParameters, NetError> parameters(std::shared_ptr<const DeviceIdentity> identity, bool isServer,
                                                       QuicParameters::Accept accept);

    // The pin of the certificate the peer presented on a QUIC stream; none for other connections
    // and before the handshake checked the peer.
    static std::optional<Bytes> peerFingerprint(const Connection& connection);
    // SHA-256 of a DER certificate's elliptic-curve public key in X9.63 form (0x04, X, Y); none
    // when the certificate does not parse or holds another kind of key.
    static std::optional<Bytes> certificateFingerprint(ByteView certificateDER);
};

}  // namespace lumetra
