#include "LumetraNet/Tls/LumetraTLS.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "LumetraCore/Hex.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace lumetra::LumetraTLS {

namespace {

constexpr const char* cipherSuite = "ECDHE-PSK-CHACHA20-POLY1305";

using KeyTable = std::vector<Key>;

// The key table rides on the SSL_CTX itself and is freed with the context's last reference, so
// a handshake on an SSL that outlives our Context object still finds it.
void freeKeyTable(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<KeyTable*>(ptr);
}

int keyTableIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeyTable);
    return index;
}

const KeyTable* keyTableOf(SSL* ssl) {
    return static_cast<const KeyTable*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keyTableIndex()));
}

std::string openSSLError(const char* what) {
    std::string text = what;
    if (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

int presentedLengthIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL hands the TLS 1.2 identity to the PSK callback as a C string, cut at its first zero
// byte, so "dev-a\0x" would look like "dev-a". A received handshake message passes this
// callback before it is processed: the length the client's ClientKeyExchange gives its identity
// (RFC 4279 2, RFC 5489 2) is recorded here for the lookup to check.
void msg_callback(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 6) return;
    const auto* message = static_cast<const unsigned char*>(buf);
    if (message[0] != SSL3_MT_CLIENT_KEY_EXCHANGE) return;
    std::uintptr_t identityLength = std::uintptr_t(message[4]) << 8 | message[5];
    SSL_set_ex_data(ssl, presentedLengthIndex(), reinterpret_cast<void*>(identityLength + 1));
}

// The identity must equal a table entry byte for byte. Returning 0 makes OpenSSL answer with
// an unknown_psk_identity alert.
unsigned int psk_server_callback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max_psk_len) {
    const KeyTable* table = keyTableOf(ssl);
    if (table == nullptr || identity == nullptr) return 0;
    std::string_view presented(identity);
    auto recorded = reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, presentedLengthIndex()));
    if (recorded != presented.size() + 1) return 0;
    for (const Key& key : *table) {
        if (key.identity != presented) continue;
        if (key.secret.empty() || key.secret.size() > max_psk_len) return 0;
        std::memcpy(psk, key.secret.data(), key.secret.size());
        return static_cast<unsigned int>(key.secret.size());
    }
    return 0;
}

unsigned int psk_client_callback(SSL* ssl, const char*, char* identity, unsigned int max_identity_len,
                                 unsigned char* psk, unsigned int max_psk_len) {
    const KeyTable* table = keyTableOf(ssl);
    if (table == nullptr || table->size() != 1) return 0;
    const Key& key = table->front();
    // The identity buffer holds max_identity_len characters and a terminator.
    if (key.identity.size() > max_identity_len || key.secret.size() > max_psk_len) return 0;
    std::memcpy(identity, key.identity.c_str(), key.identity.size() + 1);
    std::memcpy(psk, key.secret.data(), key.secret.size());
    return static_cast<unsigned int>(key.secret.size());
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// What both ends share: the protocol version, the suite and no resumption of any kind.
Result<CtxPtr, SetupError> makeContext(const SSL_METHOD* method, KeyTable keys) {
    crypto::initialiseOpenSSL();  // this may be the process's first use of OpenSSL
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) return fail(SetupError{SetupError::Next::fatal, openSSLError("cannot create the TLS context")});
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return fail(SetupError{SetupError::Next::fatal, openSSLError("cannot limit the TLS context to TLS 1.2")});
    }
    if (SSL_CTX_set_cipher_list(ctx.get(), cipherSuite) != 1) {
        return fail(SetupError{SetupError::Next::fatal, openSSLError("cannot select the cipher suite")});
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    auto table = std::make_unique<KeyTable>(std::move(keys));
    if (SSL_CTX_set_ex_data(ctx.get(), keyTableIndex(), table.get()) != 1) {
        return fail(SetupError{SetupError::Next::fatal, openSSLError("cannot attach the key table")});
    }
    table.release();  // now owned by the context, see freeKeyTable
    return ctx;
}

}  // namespace

Bytes randomBytes(size_t count) { return crypto::randomBytes(count); }

Key randomKey(std::string identity) { return Key{std::move(identity), randomBytes(keyLength)}; }

std::string randomID(std::string_view prefix) { return std::string(prefix) + hexEncode(randomBytes(8)); }

Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        SSL_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

Context::~Context() { SSL_CTX_free(ctx_); }

ssl_ctx_st* Context::release() {
    ssl_ctx_st* ctx = ctx_;
    ctx_ = nullptr;
    return ctx;
}

Result<Context, SetupError> parameters(const std::vector<Key>& keys) {
    auto ctx = makeContext(TLS_server_method(), keys);
    if (!ctx) return fail(ctx.error());
    SSL_CTX_set_psk_server_callback(ctx->get(), psk_server_callback);
    SSL_CTX_set_msg_callback(ctx->get(), msg_callback);
    return Context(ctx->release());
}

Result<Context, SetupError> clientParameters(const Key& key) {
    if (key.identity.size() > PSK_MAX_IDENTITY_LEN || key.identity.find('\0') != std::string::npos) {
        return fail(SetupError{SetupError::Next::drop, "the key's identity cannot be sent in a TLS 1.2 handshake"});
    }
    if (key.secret.empty() || key.secret.size() > PSK_MAX_PSK_LEN) {
        return fail(SetupError{SetupError::Next::drop, "the key's secret cannot be used in a TLS 1.2 handshake"});
    }
    auto ctx = makeContext(TLS_client_method(), {key});
    if (!ctx) return fail(ctx.error());
    SSL_CTX_set_psk_client_callback(ctx->get(), psk_client_callback);
    return Context(ctx->release());
}

}  // namespace lumetra::LumetraTLS
