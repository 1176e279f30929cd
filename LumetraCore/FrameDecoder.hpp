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
// the bytes handed in and only an incomplete frame is kept; the data of a video frame that spans
// calls goes straight into its message. So each payload is copied once.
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

    // Bytes received of the incomplete frame, header included.
    std::size_t bufferedBytes() const { return video_ ? video_->received : pending_.size(); }

private:
    struct StreamedVideo {
        msg::VideoFrame frame;
        std::size_t dataLeft;  // data bytes still to come
        std::size_t skipLeft;  // ignored payload bytes after the data
        std::size_t received;  // bytes of the frame so far, header included
    };

    bool beginVideo(ByteView head);
    bool feedVideo(ByteView& in);

    Bytes pending_;                       // an incomplete frame, unless video_ holds it
    std::optional<StreamedVideo> video_;  // a video frame whose data is still arriving
    std::optional<ProtocolError> failure_;
};

}  // namespace lumetra
