#include "LumetraHost/Push/PushKey.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

namespace {
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
}  // namespace

Result<P256PrivateKey, std::string> parseP256PrivateKeyPEM(std::string_view pem) {
    crypto::initialiseOpenSSL();  // this may be the process's first use of OpenSSL
    if (pem.find("-----BEGIN") == std::string_view::npos) return fail(std::string("not a PEM file"));
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail(std::string("out of memory"));
    // No passphrase callback: an encrypted key fails instead of prompting.
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key) return fail(std::string("not a PEM private key"));
    char group[64] = {};
    size_t groupLength = 0;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        std::string_view(group, groupLength) != "prime256v1") {
        return fail(std::string("not a P-256 key"));
    }
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return fail(std::string("no private scalar"));
    std::unique_ptr<BIGNUM, BnFree> scalar(raw);
    Bytes bytes(32);
    if (BN_bn2binpad(scalar.get(), bytes.data(), 32) != 32) return fail(std::string("bad private scalar"));
    auto made = P256PrivateKey::fromRawRepresentation(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!made.ok()) return fail(made.error().description);
    return made.value();
}

}  // namespace lumetra
