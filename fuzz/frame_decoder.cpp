// A received byte stream through the frame decoder, cut into chunks by the input itself: no crash,
// no over-read, the same result however the stream is cut, and every decoded message survives a
// round trip through the encoder.
#include <cstdlib>

#include "LumetraCore/FrameDecoder.hpp"

using namespace lumetra;

namespace {

// Messages compared by their encoding, since a NaN float is not equal to itself.
Bytes encodeAll(const std::vector<Message>& messages) {
    Bytes out;
    for (const auto& m : messages) {
        if (!appendFramed(m, out)) std::abort();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the chunk size; the rest is the stream.
    const std::size_t chunk = std::size_t(data[0]) + 1;
    const ByteView stream(data + 1, size - 1);

    FrameDecoder whole;
    auto all = whole.append(stream);

    FrameDecoder pieces;
    std::vector<Message> cut;
    Status<ProtocolError> status;
    for (std::size_t i = 0; i < stream.size() && status.ok(); i += chunk) {
        status = pieces.append(stream.subspan(i, std::min(chunk, stream.size() - i)), cut);
    }
    if (all.ok() != status.ok()) std::abort();
    if (!all.ok()) {
        if (!(all.error() == status.error())) std::abort();
        (void)all.error().description();
        return 0;
    }
    const Bytes encoded = encodeAll(*all);
    if (encoded != encodeAll(cut)) std::abort();
    if (whole.bufferedBytes() != pieces.bufferedBytes()) std::abort();

    // What decoded re-encodes to frames that decode to the same messages.
    FrameDecoder again;
    auto back = again.append(encoded);
    if (!back.ok() || encodeAll(*back) != encoded || again.bufferedBytes() != 0) std::abort();
    return 0;
}
