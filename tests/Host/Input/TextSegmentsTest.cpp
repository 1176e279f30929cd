#include <gtest/gtest.h>

#include "LumetraHost/Input/TextSegments.hpp"

using namespace lumetra;

TEST(TextSegments, CountsCharactersAsAReaderDoes) {
    struct Case {
        const char* text;
        size_t characters;
    } cases[] = {
        {"", 0},
        {"hello", 5},
        {"e\xCC\x81", 1},                          // e + combining acute
        {"世界", 2},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman + ZWJ + laptop
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},   // a flag: two regional indicators
        {"a\r\nb", 3},                              // CR LF is one
        {"\xFF" "a", 2},                            // a bad byte counts as one replacement
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.characters) << c.text;
}
