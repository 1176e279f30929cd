#include "LumetraHost/Input/TextSegments.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "LumetraCore/Utf8.hpp"

namespace lumetra {

namespace {
// The scalar at the front of the text as utf16() reads it: an ill-formed byte is one U+FFFD.
utf8::Scalar frontScalar(std::string_view text) {
    auto scalar = utf8::decodeFront(text);
    return scalar ? *scalar : utf8::Scalar{0xFFFD, 1};
}
}  // namespace

std::u16string utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto [c, length] = frontScalar(text);
        text.remove_prefix(length);
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

size_t utf16Length(std::string_view text) {
    size_t units = 0;
    while (!text.empty()) {
        auto [c, length] = frontScalar(text);
        text.remove_prefix(length);
        units += c >= 0x10000 ? 2 : 1;
    }
    return units;
}

size_t utf8PrefixOfUnits(std::string_view text, size_t units) {
    size_t bytes = 0;
    while (bytes < text.size()) {
        auto [c, length] = frontScalar(text.substr(bytes));
        size_t need = c >= 0x10000 ? 2 : 1;
        if (need > units) break;
        units -= need;
        bytes += length;
    }
    return bytes;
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

size_t graphemeCount(std::string_view text) {
    GraphemeCursor cursor(text);
    size_t count = 0;
    while (cursor.next()) ++count;
    return count;
}

GraphemeCursor::GraphemeCursor(std::string_view text) : text_(text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU walks UTF-8 in place; its indices are then byte offsets.
    utext_ = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
    if (U_SUCCESS(status)) breaks_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status) && breaks_) ubrk_setUText(breaks_, utext_, &status);
    if (U_FAILURE(status) && breaks_) {
        ubrk_close(breaks_);
        breaks_ = nullptr;
    }
    if (breaks_) ubrk_first(breaks_);
}

GraphemeCursor::~GraphemeCursor() {
    if (breaks_) ubrk_close(breaks_);
    if (utext_) utext_close(utext_);
}

std::optional<size_t> GraphemeCursor::next() {
    if (at_ >= text_.size()) return std::nullopt;
    if (breaks_) {
        int32_t end = ubrk_next(breaks_);
        at_ = end == UBRK_DONE ? text_.size() : static_cast<size_t>(end);
    } else {
        // Without segmentation: whole scalars, which at worst splits a combined character.
        at_ += frontScalar(text_.substr(at_)).length;
    }
    return at_;
}

}  // namespace lumetra
