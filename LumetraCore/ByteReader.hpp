#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/ProtocolError.hpp"

namespace lumetra {

// Reads the protocol's big-endian fields from one payload, which it does not own. The first
// failed read is kept in error(); that read and every later one return zero or empty and leave
// the cursor where it was, so a decoder may read all fields and check once. Trailing bytes are
// never an error.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}
    // The reader keeps a view: a temporary buffer would be gone before the first read.
    explicit ByteReader(Bytes&&) = delete;

    std::uint8_t u8() { return take(1) ? data_[cursor_ - 1] : 0; }
    // Any non-zero byte reads as true.
    bool boolean() { return u8() != 0; }
    std::uint16_t u16() { return std::uint16_t(fixed<2>()); }
    std::uint32_t u32() { return std::uint32_t(fixed<4>()); }
    std::uint64_t u64() { return fixed<8>(); }
    float f32() { return std::bit_cast<float>(u32()); }
    // u32 length, then that many bytes copied into a buffer of their own. The length is checked
    // against the bytes present before anything is allocated.
    Bytes bytes();
    // A bytes field that must be well-formed UTF-8, else invalidValue("string is not UTF-8").
    std::string string();

    // Records a failure the caller found (a value outside its type) unless one came first.
    void fail(ProtocolError error) {
        if (!error_) error_ = std::move(error);
    }
    bool failed() const { return error_.has_value(); }
    const std::optional<ProtocolError>& error() const { return error_; }

    std::size_t cursor() const { return cursor_; }
    std::size_t remaining() const { return data_.size() - cursor_; }
    bool isAtEnd() const { return cursor_ == data_.size(); }

private:
    // Claims n bytes at the cursor, or records truncated.
    bool take(std::size_t n) {
        if (error_) return false;
        if (data_.size() - cursor_ < n) {
            error_ = ProtocolError::truncated();
            return false;
        }
        cursor_ += n;
        return true;
    }
    template <std::size_t N>
    std::uint64_t fixed() {
        if (!take(N)) return 0;
        std::uint64_t value = 0;
        const std::uint8_t* p = data_.data() + cursor_ - N;
        for (std::size_t i = 0; i < N; ++i) value = (value << 8) | p[i];
        return value;
    }

    ByteView data_;
    std::size_t cursor_ = 0;
    std::optional<ProtocolError> error_;
};

}  // namespace lumetra
