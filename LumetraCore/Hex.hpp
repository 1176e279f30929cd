#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(ByteView bytes);
// Either case; none for odd length or a non-hex digit.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace lumetra
