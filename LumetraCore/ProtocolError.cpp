#include "LumetraCore/ProtocolError.hpp"

namespace lumetra {

std::string ProtocolError::description() const {
    switch (kind_) {
    case Kind::frameTooLarge:
        return "frameTooLarge(" + std::to_string(length_) + ")";
    case Kind::invalidValue:
        return "invalidValue(\"" + text_ + "\")";
    case Kind::truncated:
        break;
    }
    return "truncated";
}

const char* describe(EncodeError error) {
    switch (error) {
    case EncodeError::fieldTooLong:
        return "field longer than 4294967295 bytes";
    case EncodeError::tooManyElements:
        return "more elements than the count field holds";
    case EncodeError::payloadTooLong:
        break;
    }
    return "payload longer than 4294967295 bytes";
}

}  // namespace lumetra
