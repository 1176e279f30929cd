#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::utf8 {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValid(ByteView bytes);
inline bool isValid(std::string_view text) { return isValid(asBytes(text)); }

// The text with every ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string repaired(std::string_view text);

struct Scalar {
    char32_t value;
    std::size_t length;  // bytes it took
};
// The scalar at the front of `text`; none when the bytes there are ill-formed or there are none.
std::optional<Scalar> decodeFront(std::string_view text);
// Appends the encoding of a scalar value (at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t scalar);

}  // namespace lumetra::utf8
