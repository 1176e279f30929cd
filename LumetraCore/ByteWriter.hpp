#pragma once
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/ProtocolError.hpp"

namespace lumetra {

// Appends the protocol's fields, big-endian, to a growing buffer. A bytes or string field of
// 2^32 bytes or more is refused: nothing of it is written and error() says so from then on;
// the caller must not send what it wrote.
class ByteWriter {
public:
    ByteWriter() = default;
    // Continues after what `initial` already holds (a frame header, earlier frames).
    explicit ByteWriter(Bytes initial) : data_(std::move(initial)) {}

    void u8(std::uint8_t value) { data_.push_back(value); }
    // Written 1 for true, 0 for false.
    void boolean(bool value) { data_.push_back(value ? 1 : 0); }
    void u16(std::uint16_t value) {
        const std::uint8_t b[2] = {std::uint8_t(value >> 8), std::uint8_t(value)};
        append(b, 2);
    }
    void u32(std::uint32_t value) {
        const std::uint8_t b[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16),
                                   std::uint8_t(value >> 8), std::uint8_t(value)};
        append(b, 4);
    }
    void u64(std::uint64_t value) {
        u32(std::uint32_t(value >> 32));
        u32(std::uint32_t(value));
    }
    // The single-precision bit pattern, so NaN and infinities pass through unchanged.
    void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
    // u32 length, then the bytes.
    void bytes(ByteView value);
    // UTF-8 as a bytes field. Ill-formed UTF-8 is written with U+FFFD in its place, since the
    // receiver refuses a payload that holds it.
    void string(std::string_view text);

    // Marks the output as unusable (a list longer than its count field holds).
    void refuse(EncodeError error) {
        if (!error_) error_ = error;
    }
    const std::optional<EncodeError>& error() const { return error_; }

    const Bytes& data() const { return data_; }
    Bytes take() && { return std::move(data_); }

private:
    void append(const std::uint8_t* p, std::size_t n) { data_.insert(data_.end(), p, p + n); }

    Bytes data_;
    std::optional<EncodeError> error_;
};

}  // namespace lumetra
