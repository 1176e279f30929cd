#pragma once
// The service's own cryptography, straight on OpenSSL and apart from the host's helpers, so that a
// fault in one side's code cannot hide by being made twice.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rendezvous {

using Bytes = std::vector<std::uint8_t>;

std::string base64(std::string_view bytes);
// Standard alphabet with its "=" fill, nothing else (no white space); none otherwise.
std::optional<std::string> unbase64(std::string_view text);
std::string sha256(std::string_view data);
std::string randomBytes(size_t count);
std::string hex(std::string_view bytes);

// The name a host registers under: lower-case RFC 4648 Base32, without fill, of the first 16
// bytes of SHA-256 over its 65-byte X9.63 public key.
std::string hostIDOf(std::string_view publicKey);
// ECDSA P-256 with SHA-256, signature as raw r || s (64 bytes), key as X9.63 (65 bytes). False
// for anything malformed, a point off the curve included.
bool verifyRawSignature(std::string_view publicKey, std::string_view message, std::string_view signature);

// TURN REST credentials that coturn accepts with --use-auth-secret: the user name is the expiry
// time in seconds since 1970, ":" and a tag; the password is base64 of HMAC-SHA1 under the shared
// secret over the user name.
struct TurnPassword {
    std::string username;
    std::string credential;
};
TurnPassword turnPassword(std::string_view secret, std::int64_t expiry, std::string_view tag);

// Nonces of signed requests whose time may be up to half of `memory` seconds from ours. A nonce
// stays used while a request carrying it could still pass that window, that is while it was seen
// no more than `memory` seconds from now (either way: the wall clock can be set back). Nonces are
// forgotten in the order they came, so a check costs the same however many are kept.
class NonceMemory {
public:
    explicit NonceMemory(std::int64_t memory) : memory_(memory) {}
    // False when `nonce` is still used; otherwise it is used from `now` (seconds) on.
    bool use(const std::string& nonce, std::int64_t now);
    size_t size() const { return used_.size(); }

private:
    std::int64_t memory_;
    std::unordered_set<std::string> used_;
    std::deque<std::pair<std::int64_t, std::string>> order_;  // (time seen, nonce), oldest first
};

}  // namespace rendezvous
