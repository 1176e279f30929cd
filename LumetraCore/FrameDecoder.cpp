#include "LumetraCore/FrameDecoder.hpp"

#include <algorithm>

namespace lumetra {

namespace {

// How far past the bytes already received the buffer of an incomplete frame may grow ahead, so
// that a header announcing 16 MiB does not make us allocate 16 MiB before the bytes come.
constexpr std::size_t readAhead = 256 * 1024;
// A buffer that grew past this for one large frame is given back once that frame is done.
constexpr std::size_t keptCapacity = 1024 * 1024;

std::uint32_t lengthAt(const std::uint8_t* header) {
    return std::uint32_t(header[1]) << 24 | std::uint32_t(header[2]) << 16 |
           std::uint32_t(header[3]) << 8 | std::uint32_t(header[4]);
}

// Decodes one complete frame into `out`; an unassigned type is skipped.
std::optional<ProtocolError> emit(std::uint8_t type, ByteView payload, std::vector<Message>& out) {
    const auto known = messageTypeFromRaw(type);
    if (!known) return std::nullopt;
    auto message = decodeMessage(*known, payload);
    if (!message) return message.error();
    out.push_back(std::move(message).value());
    return std::nullopt;
}

}  // namespace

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

    ByteView in = bytes;

    // Finish the frame that an earlier call left incomplete.
    if (!pending_.empty()) {
        if (pending_.size() < headerSize) {
            const std::size_t n = std::min(headerSize - pending_.size(), in.size());
            pending_.insert(pending_.end(), in.begin(), in.begin() + std::ptrdiff_t(n));
            in = in.subspan(n);
            if (pending_.size() < headerSize) return {};
        }
        const std::uint32_t length = lengthAt(pending_.data());
        if (length > maxPayloadSize) return failWith(ProtocolError::frameTooLarge(length));
        const std::size_t total = headerSize + length;
        const std::size_t n = std::min(total - pending_.size(), in.size());
        if (pending_.capacity() < pending_.size() + n) {
            pending_.reserve(std::min(total, std::max(2 * pending_.capacity(), pending_.size() + n + readAhead)));
        }
        pending_.insert(pending_.end(), in.begin(), in.begin() + std::ptrdiff_t(n));
        in = in.subspan(n);
        if (pending_.size() < total) return {};
        if (auto error = emit(pending_[0], ByteView(pending_).subspan(headerSize), out)) {
            return failWith(std::move(*error));
        }
        pending_.clear();
        if (pending_.capacity() > keptCapacity) Bytes().swap(pending_);
    }

    // Whole frames straight from the input.
    while (in.size() >= headerSize) {
        const std::uint32_t length = lengthAt(in.data());
        if (length > maxPayloadSize) return failWith(ProtocolError::frameTooLarge(length));
        if (in.size() - headerSize < length) break;
        if (auto error = emit(in[0], in.subspan(headerSize, length), out)) return failWith(std::move(*error));
        in = in.subspan(headerSize + length);
    }

    // Keep the start of the next frame.
    pending_.assign(in.begin(), in.end());
    return {};
}

}  // namespace lumetra
