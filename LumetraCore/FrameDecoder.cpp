#include "LumetraCore/FrameDecoder.hpp"

#include <algorithm>

namespace lumetra {

namespace {

// How far past the bytes already received a buffer for an incomplete frame may be reserved, so
// that a header announcing 16 MiB does not make us allocate 16 MiB before the bytes come.
constexpr std::size_t readAhead = 256 * 1024;
// A buffer that grew past this for one large frame is given back once that frame is done.
constexpr std::size_t keptCapacity = 1024 * 1024;
// A video frame's fields before its data: isKeyframe, ptsMicros, the data length.
constexpr std::size_t videoPrefix = 1 + 8 + 4;
constexpr std::uint8_t videoFrameType = rawValue(MessageType::videoFrame);

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
std::uint32_t lengthAt(const std::uint8_t* header) { return be32(header + 1); }

// Decodes one complete frame into `out`; an unassigned type is skipped.
std::optional<ProtocolError> emit(std::uint8_t type, ByteView payload, std::vector<Message>& out) {
    const auto known = messageTypeFromRaw(type);
    if (!known) return std::nullopt;
    if (auto status = appendDecoded(*known, payload, out); !status) return status.error();
    return std::nullopt;
}

void appendTo(Bytes& buffer, ByteView& in, std::size_t n) {
    buffer.insert(buffer.end(), in.begin(), in.begin() + std::ptrdiff_t(n));
    in = in.subspan(n);
}

}  // namespace

// `head` holds a video frame's header and fixed fields, and possibly more of the frame but never
// past its end. A data length that overruns the payload is declined: that frame has to fail with
// truncated once complete, like any other.
bool FrameDecoder::beginVideo(ByteView head) {
    const std::uint32_t length = lengthAt(head.data());
    if (length < videoPrefix) return false;
    const std::uint8_t* fields = head.data() + headerSize;
    const std::uint32_t dataLength = be32(fields + 9);
    if (dataLength > length - videoPrefix) return false;
    StreamedVideo video{};
    video.frame.isKeyframe = fields[0] != 0;
    video.frame.ptsMicros = std::uint64_t(be32(fields + 1)) << 32 | be32(fields + 5);
    video.frame.data.reserve(std::min<std::size_t>(dataLength, head.size() + readAhead));
    video.dataLeft = dataLength;
    video.skipLeft = length - videoPrefix - dataLength;
    video.received = headerSize + videoPrefix;
    video_ = std::move(video);
    ByteView rest = head.subspan(headerSize + videoPrefix);
    feedVideo(rest);
    return true;
}

// Takes the streamed frame's bytes from the front of `in`; true once the frame is complete.
bool FrameDecoder::feedVideo(ByteView& in) {
    StreamedVideo& video = *video_;
    const std::size_t data = std::min(video.dataLeft, in.size());
    appendTo(video.frame.data, in, data);
    const std::size_t skipped = std::min(video.skipLeft, in.size());
    in = in.subspan(skipped);
    video.dataLeft -= data;
    video.skipLeft -= skipped;
    video.received += data + skipped;
    return video.dataLeft == 0 && video.skipLeft == 0;
}

Result<std::vector<Message>, ProtocolError> FrameDecoder::append(ByteView bytes) {
    std::vector<Message> out;
    if (auto status = append(bytes, out); !status) return fail(status.error());
    return out;
}

Status<ProtocolError> FrameDecoder::append(ByteView bytes, std::vector<Message>& out) {
    if (failure_) return fail(*failure_);
    const std::size_t mark = out.size();
    auto failWith = [&](ProtocolError error) -> Status<ProtocolError> {
        out.erase(out.begin() + std::ptrdiff_t(mark), out.end());
        failure_ = error;
        return fail(std::move(error));
    };
    auto finishVideo = [&] {
        out.emplace_back(std::move(video_->frame));
        video_.reset();
    };

    ByteView in = bytes;

    // Finish the frame that an earlier call left incomplete.
    if (video_) {
        if (!feedVideo(in)) return {};
        finishVideo();
    } else if (!pending_.empty()) {
        if (pending_.size() < headerSize) {
            appendTo(pending_, in, std::min(headerSize - pending_.size(), in.size()));
            if (pending_.size() < headerSize) return {};
        }
        const std::uint32_t length = lengthAt(pending_.data());
        if (length > maxPayloadSize) return failWith(ProtocolError::frameTooLarge(length));
        const std::size_t total = headerSize + length;
        bool streamed = false;
        if (pending_[0] == videoFrameType && total > headerSize + videoPrefix) {
            if (pending_.size() < headerSize + videoPrefix) {
                appendTo(pending_, in, std::min(headerSize + videoPrefix - pending_.size(), in.size()));
                if (pending_.size() < headerSize + videoPrefix) return {};
            }
            streamed = beginVideo(pending_);
        }
        if (streamed) {
            pending_.clear();
            if (!feedVideo(in)) return {};
            finishVideo();
        } else {
            const std::size_t n = std::min(total - pending_.size(), in.size());
            if (pending_.capacity() < pending_.size() + n) {
                pending_.reserve(
                    std::min(total, std::max(2 * pending_.capacity(), pending_.size() + n + readAhead)));
            }
            appendTo(pending_, in, n);
            if (pending_.size() < total) return {};
            if (auto error = emit(pending_[0], ByteView(pending_).subspan(headerSize), out)) {
                return failWith(std::move(*error));
            }
            pending_.clear();
            if (pending_.capacity() > keptCapacity) Bytes().swap(pending_);
        }
    }

    // Whole frames straight from the input.
    while (in.size() >= headerSize) {
        const std::uint32_t length = lengthAt(in.data());
        if (length > maxPayloadSize) return failWith(ProtocolError::frameTooLarge(length));
        if (in.size() - headerSize < length) break;
        if (auto error = emit(in[0], in.subspan(headerSize, length), out)) return failWith(std::move(*error));
        in = in.subspan(headerSize + length);
    }

    // Keep the start of the next frame; a video frame starts streaming at once.
    if (in.size() >= headerSize + videoPrefix && in[0] == videoFrameType && beginVideo(in)) {
        pending_.clear();
    } else {
        pending_.assign(in.begin(), in.end());
    }
    return {};
}

}  // namespace lumetra
