#pragma once
// A device's long-lived P-256 identity: the key, a self-signed certificate built from it at
// start, and the names derived from the public key. Immutable once made; shared freely.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/P256.hpp"

namespace lumetra {

// What a TLS library needs to present the identity: the certificate and its key, both DER.
struct TlsIdentity {
    Bytes certificateDER;
    Bytes privateKeyPKCS8DER;
};

class DeviceIdentity {
public:
    virtual ~DeviceIdentity() = default;
    virtual const TlsIdentity& secIdentity() const = 0;
    // X9.63 uncompressed, 65 bytes.
    virtual const Bytes& publicKey() const = 0;
    // ECDSA P-256 over SHA-256 of `data`, DER.
    virtual Result<Bytes, NetError> sign(ByteView data) const = 0;

    Bytes fingerprint() const { return KeyFingerprint::of(publicKey()); }
};

class SoftwareIdentity final : public DeviceIdentity {
public:
    // The identity kept in the key file at `path`, or a new one written there (mode 0600 from
    // creation). A file that exists but cannot be read or decoded is moved aside to
    // `path`.unreadable (and logged) before a new key replaces it; a file with a usable key is
    // never replaced: an error building the identity from it is returned and the file left alone.
    static Result<std::shared_ptr<const SoftwareIdentity>, NetError> loadOrCreate(const std::filesystem::path& path,
                                                                                std::string_view commonName);

    // `commonName` becomes the certificate's subject and issuer.
    static Result<std::shared_ptr<const SoftwareIdentity>, NetError> make(P256PrivateKey privateKey,
                                                                        std::string_view commonName);

    const P256PrivateKey& privateKey() const { return privateKey_; }
    const TlsIdentity& secIdentity() const override { return secIdentity_; }
    const Bytes& publicKey() const override { return privateKey_.publicKeyX963(); }
    Result<Bytes, NetError> sign(ByteView data) const override { return privateKey_.signatureDER(data); }
    // r || s, 32 bytes each.
    Result<Bytes, NetError> signRaw(ByteView data) const { return privateKey_.signatureRaw(data); }

    SoftwareIdentity(P256PrivateKey privateKey, TlsIdentity identity)
        : privateKey_(std::move(privateKey)), secIdentity_(std::move(identity)) {}

private:
    P256PrivateKey privateKey_;
    TlsIdentity secIdentity_;
};

// A self-signed X.509 v3 certificate, DER built by hand: ecdsa-with-SHA256, the common name as
// issuer and subject, valid from a day before `now` for 7300 days, no extensions.
struct SelfSignedCertificate {
    using Signer = std::function<Result<Bytes, NetError>(ByteView tbs)>;

    // `sign` is called once with the TBSCertificate bytes and returns a DER ECDSA signature;
    // its error is passed on.
    static Result<Bytes, NetError> make(ByteView publicKey, std::string_view commonName,
                                        std::chrono::system_clock::time_point now, const Signer& sign);

    static Bytes derLength(size_t length);
    static Bytes derInteger(ByteView bytes);
    // UTCTime (yyMMddHHmmssZ) for the years 1950 to 2049, GeneralizedTime (yyyyMMddHHmmssZ)
    // outside them, as X.509 requires.
    static Bytes derTime(std::chrono::system_clock::time_point time);
};

}  // namespace lumetra
