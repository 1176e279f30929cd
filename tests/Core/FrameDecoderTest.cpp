#include <gtest/gtest.h>

#include "Core/SampleMessages.hpp"
#include "Core/WireBytes.hpp"
#include "LumetraCore/FrameDecoder.hpp"

using namespace lumetra;
using lumetra::test::wire;

namespace {

Bytes frameOf(const Message& m) { return framed(m).value(); }

std::vector<Message> take(FrameDecoder& decoder, ByteView bytes) {
    auto result = decoder.append(bytes);
    EXPECT_TRUE(result.ok()) << result.error().description();
    return result.ok() ? std::move(result).value() : std::vector<Message>{};
}

}  // namespace

TEST(FrameDecoder, HeaderSplitAcrossCalls) {
    FrameDecoder decoder;
    const Bytes ping = frameOf(msg::Ping{7, 1});
    EXPECT_TRUE(take(decoder, ByteView(ping).first(4)).empty());
    EXPECT_EQ(decoder.bufferedBytes(), 4u);
    auto out = take(decoder, ByteView(ping).subspan(4));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Message(msg::Ping{7, 1}));
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(FrameDecoder, PayloadLimit) {
    struct Case {
        const char* header;
        bool whole;  // header in one call, or split 3 + 2
        std::optional<ProtocolError> error;
    } cases[] = {
        {"0b 01 00 00 00", true, std::nullopt},
        {"0b 01 00 00 00", false, std::nullopt},
        {"0b 01 00 00 01", true, ProtocolError::frameTooLarge(16777217)},
        {"0b 01 00 00 01", false, ProtocolError::frameTooLarge(16777217)},
        {"63 ff ff ff ff", true, ProtocolError::frameTooLarge(4294967295)},
    };
    for (const auto& c : cases) {
        FrameDecoder decoder;
        const Bytes header = wire(c.header);
        Result<std::vector<Message>, ProtocolError> result = std::vector<Message>{};
        if (c.whole) {
            result = decoder.append(header);
        } else {
            ASSERT_TRUE(decoder.append(ByteView(header).first(3)).ok());
            result = decoder.append(ByteView(header).subspan(3));
        }
        if (c.error) {
            ASSERT_FALSE(result.ok()) << c.header;
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.ok()) << c.header;
            EXPECT_TRUE(result->empty());
            // The 16 MiB are not allocated ahead of the bytes.
            EXPECT_EQ(decoder.bufferedBytes(), 5u);
        }
    }
}

TEST(FrameDecoder, TwoFramesAndTheStartOfAThird) {
    FrameDecoder decoder;
    Bytes stream = frameOf(msg::Ping{1, 10});
    const Bytes second = frameOf(msg::Text{"two"});
    const Bytes third = frameOf(msg::MouseMove{1, 2});
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.begin() + 3);
    auto out = take(decoder, stream);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Message(msg::Ping{1, 10}));
    EXPECT_EQ(out[1], Message(msg::Text{"two"}));
    EXPECT_EQ(decoder.bufferedBytes(), 3u);
    out = take(decoder, ByteView(third).subspan(3));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Message(msg::MouseMove{1, 2}));
}

TEST(FrameDecoder, UnassignedTypeIsSkippedOnceComplete) {
    FrameDecoder decoder;
    const Bytes unknown = wire("07 00 00 00 03 aa bb");
    EXPECT_TRUE(take(decoder, unknown).empty());
    EXPECT_EQ(decoder.bufferedBytes(), 7u);
    Bytes rest = wire("cc");
    const Bytes ping = frameOf(msg::Ping{2, 3});
    rest.insert(rest.end(), ping.begin(), ping.end());
    auto out = take(decoder, rest);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Message(msg::Ping{2, 3}));
}

TEST(FrameDecoder, ErrorDiscardsTheWholeCallAndSticks) {
    FrameDecoder decoder;
    Bytes stream = frameOf(msg::Ping{1, 1});
    const Bytes shortKey = wire("17 00 00 00 03 00 24 01");  // key needs 4 payload bytes
    stream.insert(stream.end(), shortKey.begin(), shortKey.end());
    std::vector<Message> out{msg::Bye{}};
    auto status = decoder.append(stream, out);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), ProtocolError::truncated());
    ASSERT_EQ(out.size(), 1u);  // what the caller had, nothing of this call
    // Nothing uses a decoder after an error; if something does, it keeps failing.
    auto again = decoder.append(frameOf(msg::Bye{}));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), ProtocolError::truncated());
}

// Every way of cutting the stream gives the same messages.
TEST(FrameDecoder, ChunkingDoesNotMatter) {
    const auto samples = lumetra::test::sampleMessages();
    // Frames of unassigned types in between are skipped.
    const Bytes unknown = wire("2a 00 00 00 02 01 02");
    Bytes stream = unknown;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_TRUE(appendFramed(samples[i], stream).ok());
        if (i % 5 == 0) stream.insert(stream.end(), unknown.begin(), unknown.end());
    }
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, std::size_t{64},
                              std::size_t{1000}, stream.size()}) {
        FrameDecoder decoder;
        std::vector<Message> out;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - i);
            ASSERT_TRUE(decoder.append(ByteView(stream).subspan(i, n), out).ok()) << chunk;
        }
        EXPECT_EQ(out, samples) << "chunk " << chunk;
        EXPECT_EQ(decoder.bufferedBytes(), 0u);
    }
}

// Video frames that span calls have their data taken straight from the input; cut anywhere, each
// frame still decodes exactly as its payload does on its own, followed by a ping.
TEST(FrameDecoder, VideoFramesCutAnywhere) {
    struct Case {
        const char* name;
        const char* payload;
    } cases[] = {
        {"data", "01 00 00 00 00 00 00 30 39 00 00 00 04 de ad be ef"},
        {"empty data", "00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"bytes after the data", "02 00 00 00 00 00 00 00 01 00 00 00 02 aa bb cc dd ee"},
        {"data longer than the payload", "01 00 00 00 00 00 00 00 01 00 00 00 09 aa bb cc"},
        {"fixed fields cut short", "01 00 00 00 00 00 00 00 01 00 00 00"},
    };
    const Bytes ping = frameOf(msg::Ping{9, 9});
    for (const auto& c : cases) {
        const Bytes payload = wire(c.payload);
        auto expected = decodeMessage(MessageType::videoFrame, payload);
        Bytes stream = wire("0b 00 00 00 00");
        stream[4] = std::uint8_t(payload.size());
        stream.insert(stream.end(), payload.begin(), payload.end());
        stream.insert(stream.end(), ping.begin(), ping.end());
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            FrameDecoder decoder;
            std::vector<Message> out;
            auto first = decoder.append(ByteView(stream).first(cut), out);
            auto status = first.ok() ? decoder.append(ByteView(stream).subspan(cut), out) : first;
            if (expected.ok()) {
                ASSERT_TRUE(status.ok()) << c.name << " cut " << cut;
                ASSERT_EQ(out.size(), 2u) << c.name << " cut " << cut;
                EXPECT_EQ(out[0], *expected) << c.name << " cut " << cut;
                EXPECT_EQ(out[1], Message(msg::Ping{9, 9}));
                EXPECT_EQ(decoder.bufferedBytes(), 0u);
            } else {
                ASSERT_FALSE(status.ok()) << c.name << " cut " << cut;
                EXPECT_EQ(status.error(), expected.error()) << c.name << " cut " << cut;
            }
        }
    }
}

TEST(FrameDecoder, LargeVideoFrameInSmallReads) {
    msg::VideoFrame frame{true, 123456789, Bytes(200 * 1000)};
    for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = std::uint8_t(i * 7);
    Bytes stream = frameOf(frame);
    const Bytes ping = frameOf(msg::Ping{1, 2});
    stream.insert(stream.end(), ping.begin(), ping.end());
    FrameDecoder decoder;
    std::vector<Message> out;
    std::size_t buffered = 0;
    for (std::size_t i = 0; i < stream.size(); i += 16384) {
        ASSERT_TRUE(decoder.append(ByteView(stream).subspan(i, std::min<std::size_t>(16384, stream.size() - i)), out));
        if (out.empty()) {
            EXPECT_EQ(decoder.bufferedBytes(), buffered + 16384);  // counts what arrived of the frame
            buffered = decoder.bufferedBytes();
        }
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Message(frame));
    EXPECT_EQ(out[1], Message(msg::Ping{1, 2}));
}
