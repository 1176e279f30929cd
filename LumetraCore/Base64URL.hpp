#pragma once
// Base64url (RFC 4648 section 5) without the trailing "=" characters, as the pairing link and
// the settings carry keys and codes.
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

// 32 bytes give 43 characters.
std::string base64URLEncodedString(ByteView bytes);

// The bytes of a base64url text, with or without its trailing "=". None for any character
// outside the alphabet (white space included), a misplaced "=" or a length that cannot be
// base64 (one character past a multiple of four). "+" and "/" of standard base64 read too.
std::optional<Bytes> base64URLDecoded(std::string_view text);

}  // namespace lumetra
