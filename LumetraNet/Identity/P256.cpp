#include "LumetraNet/Identity/P256.hpp"

#include "Platform/Crypto/Crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace lumetra {

struct P256PrivateKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

std::string opensslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

const EC_GROUP* group() {
    static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return g;
}

// The public point d*G in X9.63 form, and whether its y is the larger root.
bool publicPoint(const BIGNUM* d, Bytes& x963, bool& largeY) {
    BnContext ctx(BN_CTX_new());
    Point q(EC_POINT_new(group()));
    if (!ctx || !q || EC_POINT_mul(group(), q.get(), d, nullptr, nullptr, ctx.get()) != 1) return false;
    x963.assign(65, 0);
    if (EC_POINT_point2oct(group(), q.get(), POINT_CONVERSION_UNCOMPRESSED, x963.data(), x963.size(), ctx.get()) !=
        65)
        return false;
    BigNum y(BN_bin2bn(x963.data() + 33, 32, nullptr));
    BigNum p(BN_new());
    BigNum negY(BN_new());
    if (!y || !p || !negY || EC_GROUP_get_curve(group(), p.get(), nullptr, nullptr, ctx.get()) != 1 ||
        BN_sub(negY.get(), p.get(), y.get()) != 1)
        return false;
    largeY = BN_cmp(y.get(), negY.get()) > 0;
    return true;
}

// A key pair when `d` is given, else a public key alone.
Pkey makePkey(const BIGNUM* d, ByteView x963) {
    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1) ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) != 1)
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(out);
}

// DER ECDSA-Sig-Value <-> r || s.
Bytes derToRaw(ByteView der) {
    const unsigned char* p = der.data();
    Signature sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size()) return {};
    Bytes raw(64);
    const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
    if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) return {};
    return raw;
}

Bytes rawToDer(ByteView raw) {
    if (raw.size() != 64) return {};
    Signature sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return {};
    Bytes der(static_cast<size_t>(len));
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig.get(), &out);
    return der;
}

}  // namespace

P256PrivateKey P256PrivateKey::generateCompactRepresentable() {
    crypto::initialiseOpenSSL();
    BigNum d(BN_secure_new());
    const BIGNUM* n = EC_GROUP_get0_order(group());
    Bytes x963;
    bool largeY = false;
    do {
        if (!d || BN_priv_rand_range(d.get(), n) != 1) std::abort();
    } while (BN_is_zero(d.get()));
    if (!publicPoint(d.get(), x963, largeY)) std::abort();
    if (largeY) {
        // n - d gives the negated point (x, p - y): the compact choice.
        if (BN_sub(d.get(), n, d.get()) != 1 || !publicPoint(d.get(), x963, largeY)) std::abort();
    }
    auto key = std::make_shared<Key>();
    key->pkey = makePkey(d.get(), x963).release();
    if (!key->pkey) std::abort();
    return P256PrivateKey(std::move(key), std::move(x963));
}

Result<P256PrivateKey, NetError> P256PrivateKey::fromRawRepresentation(ByteView scalar) {
    crypto::initialiseOpenSSL();
    if (scalar.size() != 32) return fail(NetError("a P-256 private key has 32 bytes, not " + std::to_string(scalar.size())));
    BigNum d(BN_secure_new());
    if (!d || !BN_bin2bn(scalar.data(), 32, d.get())) return fail(NetError("cannot load the private key: " + opensslError()));
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group())) >= 0)
        return fail(NetError("the private key is not a P-256 scalar"));
    Bytes x963;
    bool largeY = false;
    if (!publicPoint(d.get(), x963, largeY)) return fail(NetError("cannot load the private key: " + opensslError()));
    auto key = std::make_shared<Key>();
    key->pkey = makePkey(d.get(), x963).release();
    if (!key->pkey) return fail(NetError("cannot load the private key: " + opensslError()));
    return P256PrivateKey(std::move(key), std::move(x963));
}

Bytes P256PrivateKey::rawRepresentation() const {
    BIGNUM* d = nullptr;
    Bytes out(32);
    if (EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 || BN_bn2binpad(d, out.data(), 32) != 32)
        std::abort();
    BN_clear_free(d);
    return out;
}

Bytes P256PrivateKey::pkcs8DER() const {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
        EVP_PKEY2PKCS8(key_->pkey));
    if (!info) return {};
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (len <= 0) return {};
    Bytes out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
    return out;
}

Result<Bytes, NetError> P256PrivateKey::signatureDER(ByteView data) const {
    MdContext ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
        return fail(NetError("cannot sign: " + opensslError()));
    Bytes out(len);
    if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) != 1)
        return fail(NetError("cannot sign: " + opensslError()));
    out.resize(len);
    return out;
}

Result<Bytes, NetError> P256PrivateKey::signatureRaw(ByteView data) const {
    auto der = signatureDER(data);
    if (!der) return fail(der.error());
    Bytes raw = derToRaw(*der);
    if (raw.empty()) return fail(NetError("cannot sign: malformed signature"));
    return raw;
}

bool P256::verifyDER(ByteView publicKeyX963, ByteView data, ByteView signature) {
    crypto::initialiseOpenSSL();
    Pkey key = makePkey(nullptr, publicKeyX963);
    MdContext ctx(EVP_MD_CTX_new());
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool P256::verifyRaw(ByteView publicKeyX963, ByteView data, ByteView signature) {
    crypto::initialiseOpenSSL();
    Bytes der = rawToDer(signature);
    return !der.empty() && verifyDER(publicKeyX963, data, der);
}

}  // namespace lumetra
