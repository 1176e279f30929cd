#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra {

struct UTF8Scalar {
    char32_t value;
    size_t length;  // bytes it took
};

// The scalar at the front of `text`; none for an ill-formed sequence (overlong, surrogate,
// above U+10FFFF or cut short) or empty text.
std::optional<UTF8Scalar> decodeUTF8Scalar(std::string_view text);
bool isValidUTF8(std::string_view text);
void appendUTF8(std::string& out, char32_t scalar);

}  // namespace lumetra
