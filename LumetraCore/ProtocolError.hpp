#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace lumetra {

// Why received protocol bytes could not be turned into messages. A session that gets one closes
// the connection with "protocol error: " followed by description().
class ProtocolError {
public:
    enum class Kind : std::uint8_t { frameTooLarge, invalidValue, truncated };

    // Status<ProtocolError> needs a default; it is never reported as such.
    ProtocolError() : ProtocolError(Kind::truncated, 0, {}) {}

    // A frame header announced a payload over FrameDecoder::maxPayloadSize.
    static ProtocolError frameTooLarge(std::uint64_t announcedLength) {
        return ProtocolError(Kind::frameTooLarge, announcedLength, {});
    }
    // A field held a value outside its type.
    static ProtocolError invalidValue(std::string text) {
        return ProtocolError(Kind::invalidValue, 0, std::move(text));
    }
    // A read needed more bytes than the payload has left.
    static ProtocolError truncated() { return ProtocolError(Kind::truncated, 0, {}); }

    Kind kind() const { return kind_; }
    std::uint64_t announcedLength() const { return length_; }
    const std::string& text() const { return text_; }

    // The case name, with its payload in parentheses for the first two cases:
    // truncated, frameTooLarge(16777217), invalidValue("string is not UTF-8").
    std::string description() const;

    bool operator==(const ProtocolError&) const = default;

private:
    ProtocolError(Kind kind, std::uint64_t length, std::string text)
        : kind_(kind), length_(length), text_(std::move(text)) {}

    Kind kind_;
    std::uint64_t length_;
    std::string text_;
};

// Why a message could not be written: a field or payload beyond what its length or count holds.
enum class EncodeError : std::uint8_t {
    fieldTooLong,     // a bytes or string field of 2^32 bytes or more
    tooManyElements,  // more elements than a list's count field holds
    payloadTooLong,   // a whole payload of 2^32 bytes or more
};

const char* describe(EncodeError error);

}  // namespace lumetra
