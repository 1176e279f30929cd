#pragma once
// Standard base64 (RFC 4648 section 4) with "=" padding, as the stored key files use it.
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::crypto {

std::string base64Encode(ByteView bytes);
// Strict: the length must be a multiple of 4, "=" only as the final padding, and no other
// character outside the alphabet (no white space). The empty text gives no bytes.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace lumetra::crypto
