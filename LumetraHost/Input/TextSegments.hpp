#pragma once
// Text as a reader sees it: UTF-16 code units and user-perceived characters (extended grapheme
// clusters, as ICU segments them).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct UText;
struct UBreakIterator;

namespace lumetra {

// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
std::u16string utf16(std::string_view text);
// How many UTF-16 units utf16() makes of the text, without making them.
size_t utf16Length(std::string_view text);
// The bytes at the front of the text that make its first `units` UTF-16 units (whole scalars).
size_t utf8PrefixOfUnits(std::string_view text, size_t units);
// The grapheme clusters of UTF-16 text as [begin, end) offsets in code units.
std::vector<std::pair<size_t, size_t>> graphemes(const std::u16string& text);
// How many characters a person counts in the text ("é" written with a combining mark is one).
size_t graphemeCount(std::string_view text);

// The characters of UTF-8 text one after the other, read straight from its bytes: the cost does
// not grow with the text. The text must outlive the cursor and stay where it is.
class GraphemeCursor {
public:
    explicit GraphemeCursor(std::string_view text);
    ~GraphemeCursor();
    GraphemeCursor(const GraphemeCursor&) = delete;
    GraphemeCursor& operator=(const GraphemeCursor&) = delete;

    // Where the next character ends, as a byte offset; none past the last one.
    std::optional<size_t> next();

private:
    std::string_view text_;
    UText* utext_ = nullptr;
    UBreakIterator* breaks_ = nullptr;  // none: one scalar at a time
    size_t at_ = 0;
};

}  // namespace lumetra
