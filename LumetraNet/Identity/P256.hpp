#pragma once
// P-256 keys and ECDSA with SHA-256 on OpenSSL. No OpenSSL header leaks out of here.
#include <memory>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"

namespace lumetra {

// A P-256 signing key held in memory. Immutable; copies share the key.
class P256PrivateKey {
public:
    // A new random key drawn so that its public point has a compact representation
    // (its y is the smaller of y and p - y).
    static P256PrivateKey generateCompactRepresentable();
    // The key of a 32-byte big-endian scalar; none unless 1 <= scalar < n.
    static Result<P256PrivateKey, NetError> fromRawRepresentation(ByteView scalar);

    // The 32-byte big-endian scalar.
    Bytes rawRepresentation() const;
    // 0x04 || X || Y, 65 bytes.
    const Bytes& publicKeyX963() const { return publicKey_; }
    // PKCS#8 DER of the key, for TLS libraries.
    Bytes pkcs8DER() const;

    // ECDSA over SHA-256 of `data`: DER form, and raw r || s (64 bytes).
    Result<Bytes, NetError> signatureDER(ByteView data) const;
    Result<Bytes, NetError> signatureRaw(ByteView data) const;

    struct Key;  // the OpenSSL key, defined in the source

private:
    P256PrivateKey(std::shared_ptr<Key> key, Bytes publicKey) : key_(std::move(key)), publicKey_(std::move(publicKey)) {}
    std::shared_ptr<Key> key_;
    Bytes publicKey_;
};

struct P256 {
    // Checks an ECDSA P-256 signature over SHA-256 of `data`, DER or raw 64 bytes, against an
    // X9.63 public key. False for anything malformed.
    static bool verifyDER(ByteView publicKeyX963, ByteView data, ByteView signature);
    static bool verifyRaw(ByteView publicKeyX963, ByteView data, ByteView signature);
};

}  // namespace lumetra
