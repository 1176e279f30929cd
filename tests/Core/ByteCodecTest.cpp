#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Core/WireBytes.hpp"
#include "LumetraCore/ByteReader.hpp"
#include "LumetraCore/ByteWriter.hpp"
#include "LumetraCore/Utf8.hpp"

using namespace lumetra;
using lumetra::test::spacedHex;
using lumetra::test::wire;

TEST(ByteWriter, FieldForms) {
    struct Case {
        const char* name;
        std::function<void(ByteWriter&)> write;
        const char* expected;
    } cases[] = {
        {"u8", [](ByteWriter& w) { w.u8(0xAB); }, "ab"},
        {"bool true", [](ByteWriter& w) { w.boolean(true); }, "01"},
        {"bool false", [](ByteWriter& w) { w.boolean(false); }, "00"},
        {"u16", [](ByteWriter& w) { w.u16(0x1234); }, "12 34"},
        {"u32", [](ByteWriter& w) { w.u32(0x01020304); }, "01 02 03 04"},
        {"u64", [](ByteWriter& w) { w.u64(0x0102030405060708); }, "01 02 03 04 05 06 07 08"},
        {"f32 1.0", [](ByteWriter& w) { w.f32(1.0f); }, "3f 80 00 00"},
        {"f32 1.25", [](ByteWriter& w) { w.f32(1.25f); }, "3f a0 00 00"},
        {"f32 -inf", [](ByteWriter& w) { w.f32(-std::numeric_limits<float>::infinity()); }, "ff 80 00 00"},
        {"bytes", [](ByteWriter& w) { w.bytes(wire("de ad")); }, "00 00 00 02 de ad"},
        {"empty string", [](ByteWriter& w) { w.string(""); }, "00 00 00 00"},
        {"utf-8 string", [](ByteWriter& w) { w.string("\xC3\xA9"); }, "00 00 00 02 c3 a9"},
        // Ill-formed text goes out repaired, so the peer never refuses it.
        {"ill-formed string", [](ByteWriter& w) { w.string("a\xFF"); }, "00 00 00 04 61 ef bf bd"},
    };
    for (const auto& c : cases) {
        ByteWriter writer;
        c.write(writer);
        EXPECT_EQ(spacedHex(writer.data()), c.expected) << c.name;
        EXPECT_FALSE(writer.error()) << c.name;
    }
}

TEST(ByteReader, ReadsFieldsBackAndKeepsFloatBitPatterns) {
    ByteWriter w;
    const float nan = std::bit_cast<float>(std::uint32_t{0x7FC00001});
    w.u8(200), w.u16(65535), w.u32(4000000000u), w.u64(~0ull), w.f32(nan),
        w.f32(std::numeric_limits<float>::infinity()), w.bytes(wire("01 02 03")), w.string("héllo");
    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 200);
    EXPECT_EQ(r.u16(), 65535);
    EXPECT_EQ(r.u32(), 4000000000u);
    EXPECT_EQ(r.u64(), ~0ull);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32()), 0x7FC00001u);
    EXPECT_EQ(r.f32(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(r.bytes(), wire("01 02 03"));
    EXPECT_EQ(r.string(), "héllo");
    EXPECT_TRUE(r.isAtEnd());
    EXPECT_FALSE(r.failed());
}

TEST(ByteReader, AnyNonZeroByteIsTrue) {
    const Bytes payload = wire("02 ff 00");
    ByteReader r(payload);
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_FALSE(r.boolean());
}

TEST(ByteReader, ShortReadIsTruncatedAndLeavesTheCursor) {
    const Bytes payload = wire("00 01 02");
    ByteReader r(payload);
    EXPECT_EQ(r.u16(), 1);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.error(), ProtocolError::truncated());
    EXPECT_EQ(r.cursor(), 2u);
    // Every later read fails too, even one that would fit.
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.cursor(), 2u);
}

TEST(ByteReader, HugeBytesLengthInShortPayloadIsTruncated) {
    // A 4 GiB claim over three bytes: refused by the length check, nothing allocated.
    const Bytes payload = wire("ff ff ff ff 01 02 03");
    ByteReader r(payload);
    EXPECT_TRUE(r.bytes().empty());
    EXPECT_EQ(r.error(), ProtocolError::truncated());
    EXPECT_EQ(r.cursor(), 4u);
}

TEST(ByteReader, StringsMustBeWellFormedUtf8) {
    struct Case {
        const char* name;
        const char* payload;
        bool valid;
    } cases[] = {
        {"ascii", "00 00 00 03 61 62 63", true},
        {"two-byte", "00 00 00 02 c3 a9", true},
        {"four-byte", "00 00 00 04 f0 9f 98 80", true},
        {"nul inside", "00 00 00 03 61 00 62", true},
        {"long ascii run then e-acute", "00 00 00 0b 61 61 61 61 61 61 61 61 61 c3 a9", true},
        {"lone continuation", "00 00 00 01 80", false},
        {"overlong slash", "00 00 00 02 c0 af", false},
        {"surrogate", "00 00 00 03 ed a0 80", false},
        {"past U+10FFFF", "00 00 00 04 f4 90 80 80", false},
        {"cut sequence", "00 00 00 02 e2 82", false},
        {"invalid lead byte", "00 00 00 01 ff", false},
    };
    for (const auto& c : cases) {
        const Bytes payload = wire(c.payload);
        ByteReader r(payload);
        (void)r.string();
        if (c.valid) {
            EXPECT_FALSE(r.failed()) << c.name;
        } else {
            EXPECT_EQ(r.error(), ProtocolError::invalidValue("string is not UTF-8")) << c.name;
        }
    }
}

TEST(Utf8, RepairReplacesEachIllFormedByte) {
    EXPECT_EQ(utf8::repaired("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8::repaired("a\xC0\xAF" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::repaired("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ProtocolError, TextualFormAndEquality) {
    EXPECT_EQ(ProtocolError::truncated().description(), "truncated");
    EXPECT_EQ(ProtocolError::frameTooLarge(16777217).description(), "frameTooLarge(16777217)");
    EXPECT_EQ(ProtocolError::invalidValue("string is not UTF-8").description(),
              "invalidValue(\"string is not UTF-8\")");
    EXPECT_EQ(ProtocolError::frameTooLarge(5), ProtocolError::frameTooLarge(5));
    EXPECT_NE(ProtocolError::frameTooLarge(5), ProtocolError::frameTooLarge(6));
    EXPECT_NE(ProtocolError::invalidValue("a"), ProtocolError::invalidValue("b"));
    EXPECT_NE(ProtocolError::truncated(), ProtocolError::invalidValue(""));
}
