#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Platform/Crypto/Crypto.hpp"

namespace lumetra::crypto {

// OpenSSL's exit handler deletes its thread-local keys while the dispatch pool's threads still
// run (the pool ends later), so their per-thread state leaked whenever OpenSSL was first used on
// a queue. Without the handler every thread frees its state as it ends.
void initialiseOpenSSL() {
    static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)done;
}

void fillRandom(std::span<std::uint8_t> out) {
    initialiseOpenSSL();
    size_t done = 0;
    while (done < out.size()) {
        int chunk = static_cast<int>(std::min<size_t>(out.size() - done, 1 << 20));
        if (RAND_bytes(out.data() + done, chunk) != 1) {
            std::fputs("lumetra: secure random generator failed\n", stderr);
            std::abort();
        }
        done += static_cast<size_t>(chunk);
    }
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

namespace {
template <size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
    initialiseOpenSSL();
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
    return out;
}
template <size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data) {
    initialiseOpenSSL();
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    const void* k = key.empty() ? &empty : key.data();
    if (!HMAC(md, k, static_cast<int>(key.size()), data.empty() ? &empty : data.data(), data.size(), out.data(),
              &len) ||
        len != N)
        std::abort();
    return out;
}
}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
Sha1Digest sha1(ByteView data) { return digest<20>(EVP_sha1(), data); }
Md5Digest md5(ByteView data) { return digest<16>(EVP_md5(), data); }
Sha256Digest hmacSha256(ByteView key, ByteView data) { return hmac<32>(EVP_sha256(), key, data); }
Sha1Digest hmacSha1(ByteView key, ByteView data) { return hmac<20>(EVP_sha1(), key, data); }

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumetra::crypto
