#include "LumetraCore/UnicodeCase.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace lumetra {

namespace {

struct LowerRun {
    char32_t first;
    std::uint16_t count;
    std::int32_t offset;
    std::uint8_t stride;
};

constexpr LowerRun lowerRuns[] = {
#include "LumetraCore/UnicodeLowercaseTable.inc"
};

char32_t lowerScalar(char32_t cp) {
    auto after = std::upper_bound(std::begin(lowerRuns), std::end(lowerRuns), cp,
                                  [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (after == std::begin(lowerRuns)) return cp;
    const LowerRun& run = *std::prev(after);
    char32_t step = cp - run.first;
    if (step % run.stride != 0 || step / run.stride >= run.count) return cp;
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.offset);
}

// One scalar from the front of `text`, with its encoded length; none for an ill-formed sequence
// (overlong, surrogate, above U+10FFFF or cut short).
std::optional<std::pair<char32_t, size_t>> decodeScalar(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return std::pair{char32_t(lead), size_t(1)};
    size_t length;
    char32_t cp, min;
    if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; min = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; min = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (text.size() < length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        cp = cp << 6 | (byte(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
    return std::pair{cp, length};
}

void appendUTF8(std::string& out, char32_t cp) {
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

}  // namespace

std::string unicodeLowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto scalar = decodeScalar(text);
        if (!scalar) {
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        auto [cp, length] = *scalar;
        text.remove_prefix(length);
        if (cp == 0x130) {  // capital I with dot above lowers to "i" and a combining dot above
            appendUTF8(out, 0x69);
            appendUTF8(out, 0x307);
        } else {
            appendUTF8(out, lowerScalar(cp));
        }
    }
    return out;
}

}  // namespace lumetra
