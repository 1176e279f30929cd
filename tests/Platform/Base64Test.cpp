#include <gtest/gtest.h>

#include "LumetraCore/Hex.hpp"
#include "Platform/Crypto/Base64.hpp"

using namespace lumetra;

TEST(Base64, StrictStandardForm) {
    struct Case {
        const char* hex;
        const char* text;
    };
    for (auto c : {Case{"", ""}, Case{"fbff", "+/8="}, Case{"00", "AA=="}, Case{"616263", "YWJj"}}) {
        Bytes bytes = *hexDecode(c.hex);
        EXPECT_EQ(crypto::base64Encode(bytes), c.text);
        EXPECT_EQ(crypto::base64Decode(c.text), bytes);
    }
    for (const char* bad : {"A", "AA=", "A===", "AA==AA==", "AA A", "+/8", "YW\nJj", "=AAA", "-_8="})
        EXPECT_FALSE(crypto::base64Decode(bad)) << bad;
}
