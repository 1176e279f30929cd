#pragma once
// The pre-shared key record that pairing hands out. Only the value lives here; the TLS
// configuration and the secure generators that need OpenSSL are in LumetraNet/LumetraTLS.hpp.
#include <cstddef>
#include <string>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::LumetraTLS {

// Length in bytes of every pre-shared key secret this system makes.
inline constexpr size_t keyLength = 32;

struct Key {
    std::string identity;  // presented by the client as its UTF-8 bytes, nothing added
    Bytes secret;

    // Equal when identity and secret are equal; the secrets compare without an early exit.
    friend bool operator==(const Key& a, const Key& b) {
        if (a.identity != b.identity || a.secret.size() != b.secret.size()) return false;
        unsigned char diff = 0;
        for (size_t i = 0; i < a.secret.size(); ++i) diff |= a.secret[i] ^ b.secret[i];
        return diff == 0;
    }
};

}  // namespace lumetra::LumetraTLS
