#include "LumetraCore/Tailnet.hpp"

#include <array>
#include <optional>

namespace lumetra::Tailnet {

namespace {

// An octet as a decimal integer reads it: optional sign, at least one digit, no blanks. A minus
// sign only reads where the value is zero, since the result must fit 0 to 255.
std::optional<unsigned> readOctet(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        if (value > 255) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

}  // namespace

bool isTailscaleIPv4(std::string_view address) {
    std::array<unsigned, 4> octets{};
    size_t count = 0;
    for (;;) {
        size_t dot = address.find('.');
        std::string_view piece = address.substr(0, dot);
        if (count == octets.size()) return false;
        auto octet = readOctet(piece);
        if (!octet) return false;
        octets[count++] = *octet;
        if (dot == std::string_view::npos) break;
        address.remove_prefix(dot + 1);
    }
    return count == 4 && octets[0] == 100 && octets[1] >= 64 && octets[1] <= 127;
}

bool isLoopback(std::string_view address) {
    return address == "::1" || address.starts_with("127.");
}

}  // namespace lumetra::Tailnet
