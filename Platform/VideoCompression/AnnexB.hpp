#pragma once
// Turns an encoder's Annex-B byte stream (start codes) into what the phone reads: parameter
// sets as bare NAL units, and the frame as NAL units each preceded by a 4-byte big-endian
// length. SEI and access unit delimiters are dropped; the phone has no use for them.
#include <vector>

#include "LumetraCore/Bytes.hpp"

namespace lumetra::annexb {

enum class Syntax { h264, hevc };

struct AccessUnit {
    std::vector<Bytes> parameterSets;  // H.264: SPS, PPS; HEVC: VPS, SPS, PPS (in stream order)
    Bytes frame;                       // length-prefixed NAL units without the parameter sets
    bool hasIdr = false;               // an IDR (H.264 type 5, HEVC types 19 and 20) slice was seen
};

// The NAL units between start codes, without the start codes and trailing zero bytes.
std::vector<ByteView> splitNalUnits(ByteView stream);
AccessUnit convert(ByteView stream, Syntax syntax);

}  // namespace lumetra::annexb
