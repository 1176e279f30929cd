#include "LumetraCore/UnicodeCase.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "LumetraCore/Utf8.hpp"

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

}  // namespace

std::string unicodeLowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto scalar = utf8::decodeFront(text);
        if (!scalar) {
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        char32_t cp = scalar->value;
        text.remove_prefix(scalar->length);
        if (cp == 0x130) {  // capital I with dot above lowers to "i" and a combining dot above
            utf8::append(out, 0x69);
            utf8::append(out, 0x307);
        } else {
            utf8::append(out, lowerScalar(cp));
        }
    }
    return out;
}

}  // namespace lumetra
