#pragma once
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::utf8 {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValid(ByteView bytes);
inline bool isValid(std::string_view text) { return isValid(asBytes(text)); }

// The text with every ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string repaired(std::string_view text);

}  // namespace lumetra::utf8
