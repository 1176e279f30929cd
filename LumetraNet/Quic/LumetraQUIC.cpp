#include "LumetraNet/Quic/LumetraQUIC.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Quic/QuicEndpoint.hpp"
#include "LumetraNet/Quic/QuicTls.hpp"

namespace lumetra {

namespace quictls {

namespace {
gnutls_datum_t datumOf(ByteView bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Curve coordinates come back as big integers, which may carry a sign byte or have lost
// leading zeros: bring each to the curve's field size.
bool appendCoordinate(Bytes& out, const gnutls_datum_t& value, size_t size) {
    size_t length = value.size;
    const unsigned char* bytes = value.data;
    while (length > size && *bytes == 0) {
        ++bytes;
        --length;
    }
    if (length > size) return false;
    out.insert(out.end(), size - length, 0);
    out.insert(out.end(), bytes, bytes + length);
    return true;
}

size_t fieldSize(gnutls_ecc_curve_t curve) {
    switch (curve) {
    case GNUTLS_ECC_CURVE_SECP256R1: return 32;
    case GNUTLS_ECC_CURVE_SECP384R1: return 48;
    case GNUTLS_ECC_CURVE_SECP521R1: return 66;
    default: return 0;
    }
}
}  // namespace

Result<std::shared_ptr<Credentials>, NetError> Credentials::make(const DeviceIdentity* identity) {
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) != GNUTLS_E_SUCCESS) {
        return fail(NetError(NetError::Next::fatal, "cannot build the TLS identity"));
    }
    std::shared_ptr<Credentials> owned(new Credentials(cred));
    if (identity) {
        const auto& tls = identity->secIdentity();
        auto certificate = datumOf(tls.certificateDER);
        auto key = datumOf(tls.privateKeyPKCS8DER);
        if (gnutls_certificate_set_x509_key_mem2(cred, &certificate, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN) < 0) {
            return fail(NetError(NetError::Next::fatal, "cannot build the TLS identity"));
        }
    }
    return owned;
}

Credentials::~Credentials() { gnutls_certificate_free_credentials(cred_); }

std::optional<Bytes> peerFingerprint(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (!chain || count == 0) return std::nullopt;
    return LumetraQUIC::certificateFingerprint(ByteView(chain[0].data, chain[0].size));
}

}  // namespace quictls

Result<QuicParameters, NetError> LumetraQUIC::parameters(std::shared_ptr<const DeviceIdentity> identity, bool isServer,
                                                         QuicParameters::Accept accept) {
    if (!identity) return fail(NetError(NetError::Next::fatal, "cannot build the TLS identity"));
    auto credentials = quictls::Credentials::make(identity.get());
    if (!credentials) return fail(credentials.error());
    QuicParameters parameters;
    parameters.identity = std::move(identity);
    parameters.isServer = isServer;
    parameters.accept = std::move(accept);
    parameters.localHost = isServer ? "127.0.0.1" : "0.0.0.0";
    parameters.alpn = {std::string(alpn)};
    return parameters;
}

std::optional<Bytes> LumetraQUIC::peerFingerprint(const Connection& connection) {
    auto* stream = dynamic_cast<const QuicStream*>(&connection);
    if (!stream) return std::nullopt;
    return stream->peerFingerprint();
}

std::optional<Bytes> LumetraQUIC::certificateFingerprint(ByteView certificateDER) {
    gnutls_x509_crt_t certificate = nullptr;
    if (gnutls_x509_crt_init(&certificate) != GNUTLS_E_SUCCESS) return std::nullopt;
    std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> ownedCertificate(certificate,
                                                                                      gnutls_x509_crt_deinit);
    auto der = quictls::datumOf(certificateDER);
    if (gnutls_x509_crt_import(certificate, &der, GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) return std::nullopt;

    gnutls_pubkey_t key = nullptr;
    if (gnutls_pubkey_init(&key) != GNUTLS_E_SUCCESS) return std::nullopt;
    std::unique_ptr<gnutls_pubkey_st, void (*)(gnutls_pubkey_t)> ownedKey(key, gnutls_pubkey_deinit);
    if (gnutls_pubkey_import_x509(key, certificate, 0) != GNUTLS_E_SUCCESS) return std::nullopt;
    if (gnutls_pubkey_get_pk_algorithm(key, nullptr) != GNUTLS_PK_ECDSA) return std::nullopt;

    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw2(key, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) != GNUTLS_E_SUCCESS) {
        return std::nullopt;
    }
    Bytes point{0x04};
    size_t size = quictls::fieldSize(curve);
    bool ok = size != 0 && quictls::appendCoordinate(point, x, size) && quictls::appendCoordinate(point, y, size);
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (!ok) return std::nullopt;
    return KeyFingerprint::of(point);
}

}  // namespace lumetra
