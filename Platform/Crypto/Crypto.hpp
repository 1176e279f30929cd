#pragma once
// Hashes, MACs and randomness on OpenSSL's EVP. Every comparison of a secret goes through
// constantTimeEquals.
#include <array>
#include <cstdint>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

// Sets OpenSSL up without its exit handler; whatever may be the first to use OpenSSL (on any
// thread) calls it first. Cheap after the first call.
void initialiseOpenSSL();

// Bytes from the system's secure generator. Aborts if the generator fails: no caller can go on
// safely with predictable keys.
Bytes randomBytes(size_t count);
void fillRandom(std::span<std::uint8_t> out);

Sha256Digest sha256(ByteView data);
Sha1Digest sha1(ByteView data);
// MD5 only where a protocol demands it (the TURN long-term key, RFC 5389 15.4).
Md5Digest md5(ByteView data);
Sha256Digest hmacSha256(ByteView key, ByteView data);
// HMAC-SHA1 only for STUN MESSAGE-INTEGRITY (RFC 5389 15.4).
Sha1Digest hmacSha1(ByteView key, ByteView data);

// False for different lengths; otherwise compares without an early exit.
bool constantTimeEquals(ByteView a, ByteView b);

}  // namespace lumetra::crypto
