#pragma once
#include <string>
#include <string_view>

namespace lumetra {

// The full Unicode lowercase mapping of each code point of UTF-8 text, without context rules
// (a final sigma lowers to U+03C3 like any other). Bytes that are not valid UTF-8 are copied
// unchanged, so the result is never shorter than the valid part of the input.
std::string unicodeLowercased(std::string_view text);

}  // namespace lumetra
