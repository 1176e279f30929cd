#pragma once
// Byte arrays written as spaced hex ("03 00 00 00 0C") for wire tests.
#include <algorithm>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Hex.hpp"

namespace lumetra::test {

inline Bytes wire(std::string_view spacedHex) {
    std::string digits(spacedHex);
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    return hexDecode(digits).value();
}

inline std::string spacedHex(ByteView bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += hexEncode(bytes.subspan(i, 1));
    }
    return out;
}

}  // namespace lumetra::test
