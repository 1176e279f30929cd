#include "LumetraCore/ByteReader.hpp"

#include "LumetraCore/Utf8.hpp"

namespace lumetra {

Bytes ByteReader::bytes() {
    const std::uint32_t length = u32();
    if (!take(length)) return {};
    const std::uint8_t* start = data_.data() + cursor_ - length;
    return Bytes(start, start + length);
}

std::string ByteReader::string() {
    const std::uint32_t length = u32();
    if (!take(length)) return {};
    const ByteView text = data_.subspan(cursor_ - length, length);
    if (!utf8::isValid(text)) {
        fail(ProtocolError::invalidValue("string is not UTF-8"));
        return {};
    }
    return asString(text);
}

}  // namespace lumetra
