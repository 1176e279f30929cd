#include <gtest/gtest.h>

#include <set>

#include "Core/SampleMessages.hpp"
#include "Core/WireBytes.hpp"
#include "LumetraCore/Message.hpp"

using namespace lumetra;
using lumetra::test::spacedHex;
using lumetra::test::wire;

namespace {

Bytes frameOf(const Message& m) { return framed(m).value(); }

Result<Message, ProtocolError> decodeHex(MessageType type, std::string_view payload) {
    return decodeMessage(type, wire(payload));
}

}  // namespace

TEST(Message, KnownFrames) {
    msg::Hello hello;
    hello.version = 5;
    hello.viewport = {1179, 2556, 3.0f};
    hello.display = {DisplayMode::followPhone, 1.25f, 0};
    hello.capabilities = ClientCapabilities::hevc | ClientCapabilities::localCursor;
    struct Case {
        const char* name;
        Message message;
        const char* frame;
    } cases[] = {
        {"ping", msg::Ping{7, 1}, "03 00 00 00 0c 00 00 00 07 00 00 00 00 00 00 00 01"},
        {"bye", msg::Bye{}, "06 00 00 00 00"},
        {"requestKeyframe", msg::RequestKeyframe{}, "0c 00 00 00 00"},
        {"hello", hello,
         "01 00 00 00 1f 00 05 00 00 00 00 00 00 04 9b 00 00 09 fc 40 40 00 00 01 3f a0 00 00 00 00 00 00 "
         "00 00 00 03"},
        {"empty displayList", msg::DisplayList{}, "13 00 00 00 02 00 00"},
        {"videoFormat without parameter sets", msg::VideoFormat{VideoCodec::h264, {}}, "0a 00 00 00 02 01 00"},
        {"error", msg::Error{ErrorCode::idleTimeout, "x"}, "05 00 00 00 07 00 06 00 00 00 01 78"},
    };
    for (const auto& c : cases) {
        const Bytes frame = frameOf(c.message);
        EXPECT_EQ(spacedHex(frame), c.frame) << c.name;
        auto back = decodeMessage(messageType(c.message), ByteView(frame).subspan(5));
        ASSERT_TRUE(back.ok()) << c.name;
        EXPECT_EQ(*back, c.message) << c.name;
    }
}

// Fixed-size payloads: one byte short is truncated, one byte over decodes and the extra is ignored.
TEST(Message, FixedPayloadSizes) {
    struct Case {
        Message message;
        std::size_t size;
    } cases[] = {
        {msg::Ping{1, 2}, 12},
        {msg::Pong{1, 2}, 12},
        {msg::SetViewport{{1, 2, 3}}, 12},
        {msg::DisplayInfo{1, 2, 3, 4}, 16},
        {msg::SetDisplay{{DisplayMode::mirrorMain, 2, 3}}, 9},
        {msg::CursorPosition{1, 2, 3}, 12},
        {msg::MouseMove{1, 2}, 8},
        {msg::MouseButton{lumetra::MouseButton::right, true, 1}, 3},
        {msg::Scroll{1, 2, ScrollPhase::began, MomentumPhase::changed}, 10},
        {msg::Key{1, true, KeyModifiers::shift}, 4},
        {msg::ClientReport{1, 2}, 6},
        {msg::SetOptions{SessionOptions::lockOnEnd}, 4},
        {msg::Bye{}, 0},
        {msg::RequestKeyframe{}, 0},
    };
    for (const auto& c : cases) {
        const auto type = messageType(c.message);
        const std::string name = std::to_string(unsigned(type));
        Bytes payload = encodePayload(c.message).value();
        ASSERT_EQ(payload.size(), c.size) << name;
        if (c.size > 0) {
            auto shorter = decodeMessage(type, ByteView(payload).first(c.size - 1));
            ASSERT_FALSE(shorter.ok()) << name;
            EXPECT_EQ(shorter.error(), ProtocolError::truncated()) << name;
        }
        payload.insert(payload.end(), {0xEE, 0xEE, 0xEE});
        auto longer = decodeMessage(type, payload);
        ASSERT_TRUE(longer.ok()) << name;
        EXPECT_EQ(*longer, c.message) << name;
    }
}

TEST(Message, EnumerationsOutsideTheirValuesAreInvalid) {
    struct Case {
        MessageType type;
        const char* payload;
        const char* text;
    } cases[] = {
        {MessageType::scroll, "00 00 00 00 00 00 00 00 05 00", "ScrollPhase raw value 5"},
        {MessageType::scroll, "00 00 00 00 00 00 00 00 00 04", "MomentumPhase raw value 4"},
        {MessageType::videoFormat, "00 00", "VideoCodec raw value 0"},
        {MessageType::mouseButton, "07 01 01", "MouseButton raw value 7"},
        {MessageType::setDisplay, "02 3f a0 00 00 00 00 00 00", "DisplayMode raw value 2"},
        {MessageType::hello,
         "00 05 00 00 00 00 00 00 04 9b 00 00 09 fc 40 40 00 00 ff 3f a0 00 00 00 00 00 00 00 00 00 03",
         "DisplayMode raw value 255"},
    };
    for (const auto& c : cases) {
        auto result = decodeHex(c.type, c.payload);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error(), ProtocolError::invalidValue(c.text));
    }
}

TEST(Message, DecodeEdgeCases) {
    // An unassigned error code reads as internalError and keeps the text.
    auto error = decodeHex(MessageType::error, "00 09 00 00 00 02 68 69");
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(*error, Message(msg::Error{ErrorCode::internalError, "hi"}));

    // Stray bytes after an empty payload are never read.
    auto bye = decodeHex(MessageType::bye, "01 02 03");
    ASSERT_TRUE(bye.ok());
    EXPECT_EQ(*bye, Message(msg::Bye{}));

    // A hello cut off inside displayID.
    auto hello = decodeHex(MessageType::hello,
                           "00 05 00 00 00 00 00 00 04 9b 00 00 09 fc 40 40 00 00 01 3f a0 00 00 00 00");
    ASSERT_FALSE(hello.ok());
    EXPECT_EQ(hello.error(), ProtocolError::truncated());

    // A count that promises more elements than the payload holds.
    auto list = decodeHex(MessageType::displayList, "ff ff 00 00 00 01");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), ProtocolError::truncated());

    // Bad UTF-8 inside a message.
    auto text = decodeHex(MessageType::text, "00 00 00 01 c0");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), ProtocolError::invalidValue("string is not UTF-8"));

    // Undefined bits of a bit set come through unmasked.
    auto hello2 = decodeHex(MessageType::hello,
                            "00 05 00 00 00 00 00 00 00 01 00 00 00 01 3f 80 00 00 00 3f a0 00 00 00 00 00 00 ff ff ff ff");
    ASSERT_TRUE(hello2.ok());
    const auto& caps = std::get<msg::Hello>(*hello2).capabilities;
    EXPECT_EQ(caps.rawValue, 0xFFFFFFFFu);
    EXPECT_TRUE(caps.contains(ClientCapabilities::hevc | ClientCapabilities::localCursor |
                              ClientCapabilities::productionPush));
}

TEST(Message, EveryCaseRoundTrips) {
    const auto samples = lumetra::test::sampleMessages();
    std::set<std::size_t> cases;
    for (const auto& m : samples) {
        cases.insert(m.index());
        const auto payload = encodePayload(m);
        ASSERT_TRUE(payload.ok());
        auto back = decodeMessage(messageType(m), *payload);
        ASSERT_TRUE(back.ok()) << unsigned(messageType(m));
        EXPECT_EQ(*back, m) << unsigned(messageType(m));
    }
    EXPECT_EQ(cases.size(), std::variant_size_v<Message>) << "a case has no sample";
}

TEST(Message, TypeNumbers) {
    std::set<unsigned> assigned;
    for (const auto& m : lumetra::test::sampleMessages()) assigned.insert(unsigned(messageType(m)));
    for (unsigned raw = 0; raw < 256; ++raw) {
        const auto type = messageTypeFromRaw(std::uint8_t(raw));
        EXPECT_EQ(type.has_value(), assigned.count(raw) == 1) << raw;
        if (type) {
            EXPECT_EQ(unsigned(*type), raw);
        }
    }
    EXPECT_EQ(assigned.size(), 29u);
    // The gaps: 0, 7 to 9, 28, 29, 31 to 39, 42 to 49, 52 and up.
    for (unsigned raw : {0u, 7u, 9u, 28u, 29u, 31u, 39u, 42u, 49u, 52u, 255u}) EXPECT_FALSE(messageTypeFromRaw(raw));
}

TEST(Message, ListsBeyondTheirCountFieldAreRefused) {
    msg::VideoFormat format{VideoCodec::h264, std::vector<Bytes>(255, Bytes{1})};
    EXPECT_TRUE(framed(format).ok());
    format.parameterSets.push_back(Bytes{1});
    auto refused = framed(format);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), EncodeError::tooManyElements);

    msg::DisplayList list{std::vector<DisplayDescriptor>(65536)};
    EXPECT_EQ(encodePayload(list).error(), EncodeError::tooManyElements);
    list.displays.pop_back();
    EXPECT_TRUE(encodePayload(list).ok());

    // A refused message leaves the caller's buffer as it was.
    Bytes out = frameOf(msg::Bye{});
    EXPECT_FALSE(appendFramed(format, out).ok());
    EXPECT_EQ(spacedHex(out), "06 00 00 00 00");
}
