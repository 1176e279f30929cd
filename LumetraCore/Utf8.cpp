#include "LumetraCore/Utf8.hpp"

#include <cstdint>
#include <cstring>

namespace lumetra::utf8 {

namespace {

// Length of the well-formed sequence at p (1 to 4), or 0 when the bytes there are ill-formed;
// its scalar value goes to `value` when given.
std::size_t sequenceLength(const std::uint8_t* p, std::size_t left, char32_t* value = nullptr) {
    const std::uint8_t c = p[0];
    if (c < 0x80) {
        if (value) *value = c;
        return 1;
    }
    std::size_t length;
    std::uint32_t point;
    std::uint32_t smallest;
    if ((c & 0xE0) == 0xC0) {
        length = 2, point = c & 0x1F, smallest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, point = c & 0x0F, smallest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, point = c & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        point = (point << 6) | (p[k] & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    if (value) *value = point;
    return length;
}

}  // namespace

bool isValid(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Most protocol text is ASCII: step over it eight bytes at a time.
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t length = sequenceLength(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string repaired(std::string_view text) {
    if (isValid(text)) return std::string(text);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = sequenceLength(p + i, text.size() - i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::optional<Scalar> decodeFront(std::string_view text) {
    if (text.empty()) return std::nullopt;
    char32_t value = 0;
    const std::size_t length = sequenceLength(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &value);
    if (length == 0) return std::nullopt;
    return Scalar{value, length};
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace lumetra::utf8
