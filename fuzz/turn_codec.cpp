// Datagrams from the network through the STUN decoder and the ChannelData parser: no crash, no
// over-read, and whatever decodes survives a round trip through the encoder.
#include <cstdlib>

#include "LumetraNet/Stun/StunMessage.hpp"

using namespace lumetra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    ByteView bytes(data, size);
    if (auto frame = ChannelData::decode(bytes)) {
        if (frame->payload.size() + 4 > size || frame->channel < 0x4000 || frame->channel > 0x4FFF) std::abort();
        auto reencoded = ChannelData::encode(frame->channel, frame->payload);
        auto again = ChannelData::decode(reencoded);
        if (!again || !std::equal(again->payload.begin(), again->payload.end(), frame->payload.begin(),
                                  frame->payload.end()))
            std::abort();
    }
    bool looks = StunMessage::looksLikeStun(bytes);
    (void)StunMessage::hasValidIntegrity(bytes, asBytes("key"));
    auto message = StunMessage::decode(bytes);
    if (!message) return 0;
    if (!looks) std::abort();
    (void)message->error();
    for (auto type : {StunMessage::AttributeType::xorMappedAddress, StunMessage::AttributeType::xorPeerAddress,
                      StunMessage::AttributeType::xorRelayedAddress}) {
        if (auto address = message->xorAddress(type)) (void)address->description();
    }
    (void)message->textAttribute(StunMessage::AttributeType::realm);
    auto encoded = message->encode();
    if (!encoded.empty() && StunMessage::decode(encoded) != message) std::abort();
    return 0;
}
