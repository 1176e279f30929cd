#include "LumetraNet/Identity/KeyFingerprint.hpp"

#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

std::string Base32::encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;
    int waiting = 0;
    for (auto b : bytes) {
        buffer = (buffer << 8) | b;
        waiting += 8;
        while (waiting >= 5) {
            waiting -= 5;
            out += alphabet[(buffer >> waiting) & 31];
        }
    }
    if (waiting > 0) out += alphabet[(buffer << (5 - waiting)) & 31];
    return out;
}

Bytes KeyFingerprint::of(ByteView publicKey) {
    auto digest = crypto::sha256(publicKey);
    return {digest.begin(), digest.end()};
}

std::string KeyFingerprint::hostID(ByteView publicKey) {
    auto digest = crypto::sha256(publicKey);
    return Base32::encode(ByteView(digest.data(), 16));
}

}  // namespace lumetra
