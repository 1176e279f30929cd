#pragma once
// How the system names a device by its public key: the key fingerprint (SHA-256 of the X9.63
// bytes) and, for the host, the host ID (Base32 of the first 16 bytes of that digest).
#include <string>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

// RFC 4648 Base32 in lower case, without padding: n bytes give ceil(8n / 5) characters.
struct Base32 {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    static std::string encode(ByteView bytes);
};

struct KeyFingerprint {
    // SHA-256 of the bytes exactly as passed (callers pass the 65-byte X9.63 form).
    static Bytes of(ByteView publicKey);
    // 26 characters of the Base32 alphabet.
    static std::string hostID(ByteView publicKey);
};

}  // namespace lumetra
