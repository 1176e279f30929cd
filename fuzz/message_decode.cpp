// One payload of any type byte through the message decoder: no crash, no over-read, and whatever
// decodes re-encodes to a payload that decodes to the same encoding.
#include <cstdlib>

#include "LumetraCore/Message.hpp"

using namespace lumetra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto type = messageTypeFromRaw(data[0]);
    if (!type) return 0;
    const ByteView payload(data + 1, size - 1);
    auto message = decodeMessage(*type, payload);
    if (!message) {
        (void)message.error().description();
        return 0;
    }
    if (messageType(*message) != *type) std::abort();
    auto encoded = encodePayload(*message);
    if (!encoded) std::abort();
    // The fields read are a prefix of the payload; anything after them was ignored.
    if (encoded->size() > payload.size()) std::abort();
    auto back = decodeMessage(*type, *encoded);
    if (!back) std::abort();
    auto reencoded = encodePayload(*back);
    if (!reencoded || *reencoded != *encoded) std::abort();
    return 0;
}
