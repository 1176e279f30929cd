#include "LumetraHost/Input/TextSegments.hpp"

#include <unicode/ubrk.h>

#include "LumetraCore/Utf8.hpp"

namespace lumetra {

std::u16string utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto scalar = utf8::decodeFront(text);
        char32_t c = scalar ? scalar->value : 0xFFFD;
        text.remove_prefix(scalar ? scalar->length : 1);
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The extended grapheme clusters of UTF-16 text, as [begin, end) offsets.
std::vector<std::pair<size_t, size_t>> graphemes(const std::u16string& text) {
    std::vector<std::pair<size_t, size_t>> out;
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                                   static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status) || !it) {
        // No segmentation: whole code units, which at worst splits a combined character.
        for (size_t i = 0; i < text.size(); ++i) out.push_back({i, i + 1});
        if (it) ubrk_close(it);
        return out;
    }
    int32_t begin = ubrk_first(it);
    for (int32_t end = ubrk_next(it); end != UBRK_DONE; begin = end, end = ubrk_next(it)) {
        out.push_back({static_cast<size_t>(begin), static_cast<size_t>(end)});
    }
    ubrk_close(it);
    return out;
}

size_t graphemeCount(std::string_view text) { return graphemes(utf16(text)).size(); }

}  // namespace lumetra
