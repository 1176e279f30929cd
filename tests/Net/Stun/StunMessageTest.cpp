#include <gtest/gtest.h>

#include "LumetraCore/Hex.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"
#include "Platform/Crypto/Crypto.hpp"

using namespace lumetra;
using Type = StunMessage::AttributeType;

namespace {

Bytes unhex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits += c;
    auto bytes = hexDecode(digits);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(Bytes{});
}

const Bytes rfcTransaction = unhex("b7e7a701 bc34d686 fa87dfae");
const std::string shortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

// RFC 5769 2.1: Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY and FINGERPRINT; the padding bytes are spaces.
const Bytes rfcRequest = unhex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74 00240004 6e0001ff 80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020 00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");
// 2.2 and 2.3: Binding success responses with an IPv4 and an IPv6 XOR-MAPPED-ADDRESS.
const Bytes rfcResponseV4 = unhex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220 00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7 80280004 c07d4c96");
const Bytes rfcResponseV6 = unhex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220 00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");
// 2.4: request with long-term credentials (USERNAME, NONCE, REALM, MESSAGE-INTEGRITY), zero padding.
const Bytes rfcLongTerm = unhex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");
const std::string rfcUser = "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9";

}  // namespace

TEST(StunVectors, ShortTermMessagesDecodeAndVerify) {
    struct Case {
        const char* name;
        const Bytes& raw;
        StunMessage::Class cls;
        std::optional<std::string> mapped;
    } cases[] = {
        {"request", rfcRequest, StunMessage::Class::request, std::nullopt},
        {"IPv4 response", rfcResponseV4, StunMessage::Class::success, "192.0.2.1:32853"},
        {"IPv6 response", rfcResponseV6, StunMessage::Class::success, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = StunMessage::decode(c.raw);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->method, StunMessage::Method::binding);
        EXPECT_EQ(message->messageClass, c.cls);
        EXPECT_EQ(message->transactionID, rfcTransaction);
        EXPECT_TRUE(StunMessage::hasValidIntegrity(c.raw, asBytes(shortTermPassword)));
        EXPECT_FALSE(StunMessage::hasValidIntegrity(c.raw, asBytes("VOkJxbRl1RmTxUk/WvJxBu")));
        auto mapped = message->xorAddress(Type::xorMappedAddress);
        EXPECT_EQ(mapped ? std::optional(mapped->description()) : std::nullopt, c.mapped);
        // Values come back without their padding; the FINGERPRINT after the integrity is kept.
        if (c.cls == StunMessage::Class::request) {
            EXPECT_EQ(message->textAttribute(Type::username), "evtj:h6vY");
            EXPECT_EQ(message->textAttribute(Type::software), "STUN test client");
            EXPECT_EQ(message->attributes.back().type, Type::fingerprint);
        }
    }
}

TEST(StunVectors, LongTermRequestIsReproducedByteForByte) {
    auto key = StunMessage::longTermKey(rfcUser, "example.org", "TheMatrIX");
    EXPECT_TRUE(StunMessage::hasValidIntegrity(rfcLongTerm, key));
    auto message = StunMessage::decode(rfcLongTerm);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->textAttribute(Type::username), rfcUser);
    EXPECT_EQ(message->textAttribute(Type::nonce), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(message->textAttribute(Type::realm), "example.org");

    StunMessage ours(StunMessage::Method::binding, StunMessage::Class::request, message->transactionID,
                     {StunMessage::text(Type::username, rfcUser),
                      StunMessage::text(Type::nonce, "f//499k954d6OL34oL9FSTvy64sA"),
                      StunMessage::text(Type::realm, "example.org")});
    EXPECT_EQ(hexEncode(ours.encode(ByteView(key))), hexEncode(rfcLongTerm));
}

TEST(StunMessage, EncodesHeaderAndIntegrity) {
    Bytes id(12, 0xAB);
    StunMessage request(StunMessage::Method::binding, StunMessage::Class::request, id);
    auto plain = request.encode();
    EXPECT_EQ(hexEncode(plain), "000100002112a442abababababababababababab");
    auto keyed = request.encode(asBytes("pw"));
    ASSERT_EQ(keyed.size(), 44u);
    EXPECT_EQ(keyed[3], 24);
    EXPECT_EQ(hexEncode(ByteView(keyed).subspan(20, 4)), "00080014");
    auto mac = crypto::hmacSha1(asBytes("pw"), ByteView(keyed).first(20));
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), keyed.begin() + 24));
    EXPECT_TRUE(StunMessage::hasValidIntegrity(keyed, asBytes("pw")));

    // Every class and method survives the interleaved type field.
    for (auto method : {StunMessage::Method::binding, StunMessage::Method::allocate, StunMessage::Method::refresh,
                        StunMessage::Method::send, StunMessage::Method::data, StunMessage::Method::createPermission,
                        StunMessage::Method::channelBind})
        for (auto cls : {StunMessage::Class::request, StunMessage::Class::indication, StunMessage::Class::success,
                         StunMessage::Class::error}) {
            StunMessage m(method, cls, id, {StunMessage::uint32(Type::lifetime, 600), {0x7777, {1, 2, 3, 4, 5}}});
            EXPECT_EQ(StunMessage::decode(m.encode()), m) << methodName(method);
        }
    EXPECT_EQ(hexEncode(StunMessage(StunMessage::Method::channelBind, StunMessage::Class::error, id).encode())
                  .substr(0, 4),
              "0119");
}

TEST(StunMessage, DecodeRejectsMalformedInput) {
    Bytes id(12, 1);
    auto valid = StunMessage(StunMessage::Method::allocate, StunMessage::Class::request, id,
                             {{0x1234, {9, 9, 9, 9, 9}}, {0x4321, {7}}})
                     .encode();
    ASSERT_EQ(valid.size(), 20u + 12 + 8);
    auto with = [&](auto change) {
        Bytes b = valid;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool decodes;
    } cases[] = {
        {"valid", valid, true},
        {"8 trailing bytes beyond the length", with([](Bytes& b) { b.insert(b.end(), 8, 0xEE); }), true},
        {"short header", Bytes(valid.begin(), valid.begin() + 19), false},
        {"first byte 0x40", with([](Bytes& b) { b[0] = 0x40; }), false},
        {"wrong cookie", with([](Bytes& b) { b[7] ^= 1; }), false},
        {"length not a multiple of 4", with([](Bytes& b) { b[3] = 22; }), false},
        {"length past the data", with([](Bytes& b) { b[3] = 24; }), false},
        {"unknown method 0x002", with([](Bytes& b) { b[1] = 0x02; }), false},
        {"unknown method 0x00A", with([](Bytes& b) { b[1] = 0x0A; }), false},
        {"attribute past the end", with([](Bytes& b) { b[20 + 3] = 17; }), false},
        {"last attribute past the end", with([](Bytes& b) { b[32 + 3] = 5; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(StunMessage::decode(c.bytes).has_value(), c.decodes) << c.name;

    // The 5-byte value is read without its 3 padding bytes and the next attribute follows them.
    auto message = StunMessage::decode(valid);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->attributes.size(), 2u);
    EXPECT_EQ(message->attributes[0].value, (Bytes{9, 9, 9, 9, 9}));
    EXPECT_EQ(message->attributes[1], (StunMessage::Attribute{0x4321, {7}}));
}

TEST(StunMessage, IntegrityCheckEdges) {
    Bytes id(12, 2);
    StunMessage m(StunMessage::Method::binding, StunMessage::Class::success, id, {StunMessage::text(Type::username, "a:b")});
    auto raw = m.encode(asBytes("key"));
    // An attribute after MESSAGE-INTEGRITY (a FINGERPRINT) is not covered and not checked.
    Bytes withFingerprint = raw;
    for (auto b : unhex("80280004 01020304")) withFingerprint.push_back(b);
    withFingerprint[3] += 8;
    EXPECT_TRUE(StunMessage::hasValidIntegrity(withFingerprint, asBytes("key")));
    EXPECT_FALSE(StunMessage::hasValidIntegrity(raw, asBytes("other")));
    Bytes tampered = raw;
    tampered[25] ^= 1;
    EXPECT_FALSE(StunMessage::hasValidIntegrity(tampered, asBytes("key")));
    EXPECT_FALSE(StunMessage::hasValidIntegrity(m.encode(), asBytes("key")));
    // A 16-byte MESSAGE-INTEGRITY value is refused.
    StunMessage shortMac(StunMessage::Method::binding, StunMessage::Class::success, id,
                         {{Type::messageIntegrity, Bytes(16, 0)}});
    EXPECT_FALSE(StunMessage::hasValidIntegrity(shortMac.encode(), asBytes("key")));
}

TEST(StunMessage, XorAddresses) {
    auto id = StunMessage::newTransactionID();
    ASSERT_EQ(id.size(), 12u);
    for (const char* text : {"192.0.2.7", "2001:db8::1", "::1"}) {
        auto address = SocketAddress::parse(text, 3478);
        ASSERT_TRUE(address);
        StunMessage m(StunMessage::Method::createPermission, StunMessage::Class::request, id,
                      {StunMessage::xorAddress(Type::xorPeerAddress, *address, id)});
        auto back = StunMessage::decode(m.encode());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->xorAddress(Type::xorPeerAddress), address) << text;
        EXPECT_EQ(back->attributes[0].value[1], address->isIPv4() ? 1 : 2);
    }
    // Any family byte but 1 means 16 address bytes, which must be present.
    StunMessage odd(StunMessage::Method::binding, StunMessage::Class::success, id,
                    {{Type::xorMappedAddress, Bytes(20, 0)}, {Type::xorRelayedAddress, Bytes(8, 0)}});
    odd.attributes[0].value[1] = 0x07;
    odd.attributes[1].value[1] = 0x07;
    auto v6 = odd.xorAddress(Type::xorMappedAddress);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host.size(), 16u);
    EXPECT_FALSE(odd.xorAddress(Type::xorRelayedAddress));
    EXPECT_FALSE(odd.xorAddress(Type::xorPeerAddress));
}

TEST(StunMessage, ErrorCode) {
    Bytes id(12, 3);
    struct Case {
        Bytes value;
        std::optional<StunMessage::ErrorCode> expected;
    } cases[] = {
        {unhex("00000401"), StunMessage::ErrorCode{401, ""}},
        {unhex("0000040155 6e61757468") , StunMessage::ErrorCode{401, "Unauth"}},
        {unhex("00000c26"), StunMessage::ErrorCode{438, ""}},  // only the low 3 class bits count
        {unhex("000004"), std::nullopt},
        {unhex("00000601ff41"), StunMessage::ErrorCode{601, "\xEF\xBF\xBD" "A"}},
    };
    for (const auto& c : cases) {
        StunMessage m(StunMessage::Method::allocate, StunMessage::Class::error, id, {{Type::errorCode, c.value}});
        EXPECT_EQ(m.error(), c.expected) << hexEncode(c.value);
    }
    EXPECT_FALSE(StunMessage(StunMessage::Method::allocate, StunMessage::Class::error, id).error());
}

TEST(StunMessage, LooksLikeStun) {
    Bytes header = StunMessage(StunMessage::Method::binding, StunMessage::Class::request, Bytes(12, 0)).encode();
    EXPECT_TRUE(StunMessage::looksLikeStun(header));
    EXPECT_FALSE(StunMessage::looksLikeStun(ByteView(header).first(19)));
    header[0] = 64;
    EXPECT_FALSE(StunMessage::looksLikeStun(header));
    header[0] = 0;
    header[4] = 0;
    EXPECT_FALSE(StunMessage::looksLikeStun(header));
}

TEST(ChannelData, Framing) {
    Bytes payload = {1, 2, 3, 4, 5};
    auto frame = ChannelData::encode(0x4000, payload);
    EXPECT_EQ(hexEncode(frame), "400000050102030405000000");
    EXPECT_FALSE(StunMessage::decode(frame));
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::uint16_t> channel;
        size_t payloadSize;
    } cases[] = {
        {"padded", frame, 0x4000, 5},
        {"padding not required", Bytes(frame.begin(), frame.begin() + 9), 0x4000, 5},
        {"payload past the end", Bytes(frame.begin(), frame.begin() + 8), std::nullopt, 0},
        {"channel 0x4FFF", ChannelData::encode(0x4FFF, {}), 0x4FFF, 0},
        {"channel 0x3FFF", ChannelData::encode(0x3FFF, payload), std::nullopt, 0},
        {"channel 0x5000", ChannelData::encode(0x5000, payload), std::nullopt, 0},
        {"three bytes", {0x40, 0, 0}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto decoded = ChannelData::decode(c.bytes);
        EXPECT_EQ(decoded ? std::optional(decoded->channel) : std::nullopt, c.channel) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->payload.size(), c.payloadSize) << c.name;
        }
    }
    auto decoded = ChannelData::decode(frame);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), decoded->payload.begin(), decoded->payload.end()));
    EXPECT_TRUE(ChannelData::encode(0x4000, Bytes(65536, 0)).empty());
}

TEST(SocketAddress, TextForms) {
    struct Case {
        const char* text;
        std::optional<std::string> description;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7:3478"},
        {"::1", "[0:0:0:0:0:0:0:1]:3478"},
        {"2001:DB8::1", "[2001:db8:0:0:0:0:0:1]:3478"},
        {"fe80::abcd:0:0:1", "[fe80:0:0:0:abcd:0:0:1]:3478"},
        {"turn.example.com", std::nullopt},
        {"1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto address = SocketAddress::parse(c.text, 3478);
        EXPECT_EQ(address ? std::optional(address->description()) : std::nullopt, c.description) << c.text;
    }
    EXPECT_EQ(SocketAddress::parse("::1", 1)->host.size(), 16u);
    EXPECT_EQ(SocketAddress::parse("10.0.0.1", 9), SocketAddress(Bytes{10, 0, 0, 1}, 9));
    EXPECT_NE(SocketAddress::parse("10.0.0.1", 9), SocketAddress::parse("10.0.0.1", 10));
}
