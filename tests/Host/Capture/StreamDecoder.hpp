#pragma once
// Decodes what the encoder hands the phone (parameter sets apart, length-prefixed NAL units)
// with libavcodec, as the phone would: the test's independent check of the stream.
#include "Platform/VideoCompression/ffmpeg/FFmpegHandles.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::test {

struct DecodedFrame {
    int width = 0;
    int height = 0;
    bool keyframe = false;
    std::vector<std::uint8_t> luma;  // width x height, tightly packed

    int lumaAt(int x, int y) const { return luma[size_t(y) * size_t(width) + size_t(x)]; }
};

// NAL unit types of a length-prefixed frame (H.264 numbering); nullopt when a length is wrong.
inline std::optional<std::vector<int>> h264NalTypes(const Bytes& frame) {
    std::vector<int> types;
    size_t at = 0;
    while (at < frame.size()) {
        if (frame.size() - at < 4) return std::nullopt;
        const size_t n = size_t(frame[at]) << 24 | size_t(frame[at + 1]) << 16 | size_t(frame[at + 2]) << 8 | frame[at + 3];
        at += 4;
        if (n == 0 || frame.size() - at < n) return std::nullopt;
        types.push_back(frame[at] & 0x1f);
        at += n;
    }
    return types;
}

class StreamDecoder {
public:
    StreamDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_.reset(avcodec_alloc_context3(codec));
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ok_ = avcodec_open2(context_.get(), codec, nullptr) == 0;
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
    }

    bool ok() const { return ok_; }

    // Decodes one access unit: the parameter sets (may be empty) and the frame's NAL units.
    // Returns the frames the decoder gives back (with low delay: this one, or none on error).
    std::vector<DecodedFrame> decode(const std::vector<Bytes>& parameterSets, const Bytes& frame) {
        Bytes annexB;
        static const std::uint8_t startCode[4] = {0, 0, 0, 1};
        for (const Bytes& set : parameterSets) {
            annexB.insert(annexB.end(), startCode, startCode + 4);
            annexB.insert(annexB.end(), set.begin(), set.end());
        }
        size_t at = 0;
        while (at + 4 <= frame.size()) {
            const size_t n = size_t(frame[at]) << 24 | size_t(frame[at + 1]) << 16 | size_t(frame[at + 2]) << 8 | frame[at + 3];
            at += 4;
            if (n > frame.size() - at) break;
            annexB.insert(annexB.end(), startCode, startCode + 4);
            annexB.insert(annexB.end(), frame.begin() + long(at), frame.begin() + long(at + n));
            at += n;
        }
        std::vector<DecodedFrame> out;
        if (av_new_packet(packet_.get(), int(annexB.size())) != 0) return out;
        std::copy(annexB.begin(), annexB.end(), packet_->data);
        if (avcodec_send_packet(context_.get(), packet_.get()) == 0) {
            while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
                DecodedFrame d;
                d.width = frame_->width;
                d.height = frame_->height;
                d.keyframe = frame_->key_frame != 0;
                d.luma.resize(size_t(d.width) * size_t(d.height));
                for (int y = 0; y < d.height; ++y) {
                    std::copy_n(frame_->data[0] + size_t(y) * size_t(frame_->linesize[0]), d.width,
                                d.luma.begin() + long(y) * d.width);
                }
                out.push_back(std::move(d));
                av_frame_unref(frame_.get());
            }
        }
        av_packet_unref(packet_.get());
        return out;
    }

private:
    ffmpeg::CodecContextPtr context_;
    ffmpeg::PacketPtr packet_;
    ffmpeg::FramePtr frame_;
    bool ok_ = false;
};

}  // namespace lumetra::test
