#include <gtest/gtest.h>

#include "LumetraCore/Hex.hpp"
#include "Platform/Crypto/Crypto.hpp"

using namespace lumetra;

namespace {
template <size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
    return hexEncode(a);
}
Bytes unhex(std::string_view s) { return *hexDecode(s); }
}  // namespace

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(hex(crypto::sha256(asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(crypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(crypto::sha1(asBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(crypto::md5(asBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

// RFC 4231 test case 2 and RFC 2202 test case 2.
TEST(Crypto, KnownHmacs) {
    EXPECT_EQ(hex(crypto::hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(crypto::hmacSha1(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // Empty key and data still work.
    EXPECT_EQ(hex(crypto::hmacSha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEquals) {
    auto a = unhex("00112233");
    EXPECT_TRUE(crypto::constantTimeEquals(a, unhex("00112233")));
    EXPECT_FALSE(crypto::constantTimeEquals(a, unhex("00112234")));
    EXPECT_FALSE(crypto::constantTimeEquals(a, unhex("001122")));
    EXPECT_TRUE(crypto::constantTimeEquals({}, {}));
}

TEST(Crypto, RandomBytesDiffer) {
    auto a = crypto::randomBytes(32), b = crypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}
