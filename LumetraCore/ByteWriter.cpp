#include "LumetraCore/ByteWriter.hpp"

#include <limits>
#include <string>

#include "LumetraCore/Utf8.hpp"

namespace lumetra {

void ByteWriter::bytes(ByteView value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        refuse(EncodeError::fieldTooLong);
        return;
    }
    u32(std::uint32_t(value.size()));
    append(value.data(), value.size());
}

void ByteWriter::string(std::string_view text) {
    if (utf8::isValid(text)) {
        bytes(asBytes(text));
    } else {
        bytes(asBytes(utf8::repaired(text)));
    }
}

}  // namespace lumetra
