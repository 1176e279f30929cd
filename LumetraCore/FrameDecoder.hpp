#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraCore/ProtocolError.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

// Cuts a received byte stream into messages. Not thread-safe: one per connection, used on its
// owner's queue. Frames of an unassigned type are skipped. Whole frames are decoded straight from
// the bytes handed in; only an incomplete frame is kept, so each payload is copied once.
class FrameDecoder {
public:
    static constexpr std::size_t headerSize = 5;
    static constexpr std::uint32_t maxPayloadSize = 16777216;  // 16 MiB, inclusive

    FrameDecoder() = default;

    // The messages of every frame that is now complete, in stream order. On an error nothing of
    // this call comes out, and every later call fails with the same error.
    Result<std::vector<Message>, ProtocolError> append(ByteView bytes);
    // The same, appending to `out`; on an error `out` is left as it was.
    Status<ProtocolError> append(ByteView bytes, std::vector<Message>& out);

    // Bytes of an incomplete frame waiting for the rest.
    std::size_t bufferedBytes() const { return pending_.size(); }

private:
    Bytes pending_;
    std::optional<ProtocolError> failure_;
};

}  // namespace lumetra
