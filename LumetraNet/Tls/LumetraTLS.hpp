#pragma once
// TLS 1.2 with pre-shared keys instead of certificates: the configuration both ends use on the
// Tailscale path, and the secure generators for the keys and identities that pairing hands out.
// Holding a key of the table is the whole authentication: no certificate, no verification.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/LumetraTLSKey.hpp"
#include "LumetraCore/Result.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace lumetra::LumetraTLS {

// Why a context could not be made: what the caller does next, and the text for the log.
struct SetupError {
    enum class Next : uint8_t {
        drop,   // this key cannot be used in a TLS 1.2 handshake; drop it, other keys may work
        fatal,  // OpenSSL cannot make a context (memory, a broken library); retrying cannot help
    };
    Next next = Next::fatal;
    std::string description;
    bool operator==(const SetupError&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const SetupError& error) { return out << error.description; }

// `count` bytes from the system's secure generator; the process stops if it fails.
Bytes randomBytes(size_t count);
// A key with `identity` and 32 fresh random bytes as its secret.
Key randomKey(std::string identity);
// `prefix` followed by 16 lowercase hexadecimal digits of 8 fresh random bytes.
std::string randomID(std::string_view prefix);

// One reference to an OpenSSL SSL_CTX set up for TLS 1.2 only, the single suite
// ECDHE-PSK-CHACHA20-POLY1305 (RFC 7905, 0xCCAC), no session tickets, no session cache and no
// renegotiation. The context keeps its own copy of the keys it was made from, so it may outlive
// the table, and every SSL made from it keeps it alive. Immutable once made: use it from any
// thread.
class Context {
public:
    Context(Context&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    Context& operator=(Context&& other) noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    // Borrowed; valid while this object (or an SSL made from it) lives.
    ssl_ctx_st* native() const { return ctx_; }
    // Hands this object's reference to the caller (for example to asio::ssl::context, which
    // takes ownership of a native handle); this object is empty afterwards.
    ssl_ctx_st* release();

private:
    friend Result<Context, SetupError> parameters(const std::vector<Key>&);
    friend Result<Context, SetupError> clientParameters(const Key&);
    explicit Context(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* ctx_;
};

// The server side: a client completes the handshake only by naming an identity of `keys`
// (matched byte for byte; the first such key in the table's order counts) and proving its
// secret. The context's message callback takes part in the identity check: replacing it (on the
// context or an SSL) makes every handshake fail. An empty table gives a context under which no handshake succeeds. Fails only when
// OpenSSL cannot make the context, with OpenSSL's error text.
Result<Context, SetupError> parameters(const std::vector<Key>& keys);

// The client side, presenting `key` (the phone's end, used by test clients). Fails when OpenSSL
// cannot make the context, or when the key cannot be sent in a TLS 1.2 handshake (an identity
// longer than 256 bytes or with a zero byte, an empty secret or one longer than 512 bytes).
Result<Context, SetupError> clientParameters(const Key& key);

}  // namespace lumetra::LumetraTLS
