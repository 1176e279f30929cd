#include <gtest/gtest.h>

#include "LumetraCore/UnicodeCase.hpp"

using namespace lumetra;

TEST(UnicodeCase, Lowercased) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"Amy@Example.COM", "amy@example.com"},
        {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},                    // Latin-1, and U+0178 outside it
        {"ĀăĴ", "āăĵ"},                             // alternating pairs
        {"ΣΟΦΙΑΣ", "σοφιασ"},                        // no final-sigma rule
        {"ДОМ", "дом"},
        {"İ", "i\xcc\x87"},                          // U+0130 lowers to two code points
        {"ǅ", "ǆ"},                                  // title case U+01C5
        {"K", "k"},                                  // Kelvin sign U+212A
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},    // U+10400 to U+10428
        {"中文 ß ǈ", "中文 ß ǉ"},
        {"A\xff" "B\xc3", "a\xff" "b\xc3"},          // ill-formed bytes stay as they are
        {"\xed\xa0\x80Z", "\xed\xa0\x80z"},          // an encoded surrogate is ill-formed
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicodeLowercased(c.text), c.lower) << c.text;
}
