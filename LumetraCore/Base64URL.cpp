#include "LumetraCore/Base64URL.hpp"

namespace lumetra {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64URLEncodedString(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += {alphabet[v >> 18], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], alphabet[v & 63]};
    }
    if (size_t rest = bytes.size() - i) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
        out += {alphabet[v >> 18], alphabet[v >> 12 & 63]};
        if (rest == 2) out += alphabet[v >> 6 & 63];
    }
    return out;
}

std::optional<Bytes> base64URLDecoded(std::string_view text) {
    // The text is padded to a multiple of four and then read as standard base64, so "="
    // may only end the last group, as one or two characters after at least two digits.
    size_t padded = text.size() + (4 - text.size() % 4) % 4;
    size_t digits = text.size();
    while (digits > 0 && text[digits - 1] == '=') --digits;
    size_t padding = padded - digits;
    if (padding > 2) return std::nullopt;

    Bytes out;
    out.reserve(digits * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < digits; ++i) {
        int v = sextet(text[i]);
        if (v < 0) return std::nullopt;
        bits = bits << 6 | std::uint32_t(v);
        if (++count == 4) {
            out.push_back(std::uint8_t(bits >> 16));
            out.push_back(std::uint8_t(bits >> 8));
            out.push_back(std::uint8_t(bits));
            bits = 0;
            count = 0;
        }
    }
    // count is 0, 2 or 3 here: 4 - padding digits in the last group.
    if (count == 2) {
        out.push_back(std::uint8_t(bits >> 4));
    } else if (count == 3) {
        out.push_back(std::uint8_t(bits >> 10));
        out.push_back(std::uint8_t(bits >> 2));
    }
    return out;
}

}  // namespace lumetra
