#pragma once
// Text as a reader sees it: UTF-16 code units and user-perceived characters (extended grapheme
// clusters, as ICU segments them).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra {

// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
std::u16string utf16(std::string_view text);
// The grapheme clusters of UTF-16 text as [begin, end) offsets in code units.
std::vector<std::pair<size_t, size_t>> graphemes(const std::u16string& text);
// How many characters a person counts in the text ("é" written with a combining mark is one).
size_t graphemeCount(std::string_view text);

}  // namespace lumetra
