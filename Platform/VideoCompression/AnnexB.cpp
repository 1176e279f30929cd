#include "Platform/VideoCompression/AnnexB.hpp"

namespace lumetra::annexb {

namespace {
constexpr size_t npos = size_t(-1);

// Index of the first byte after the next 00 00 01 at or after `from`, or npos.
size_t nextStart(ByteView s, size_t from) {
    for (size_t i = from; i + 3 <= s.size(); ++i) {
        if (s[i + 2] > 1) {
            i += 2;  // none of the next two positions can begin a start code
        } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            return i + 3;
        }
    }
    return npos;
}

enum class Kind { parameterSet, dropped, idrSlice, other };

Kind kindOf(uint8_t header, Syntax syntax) {
    if (syntax == Syntax::h264) {
        switch (header & 0x1f) {
            case 7: case 8: return Kind::parameterSet;  // SPS, PPS
            case 6: case 9: return Kind::dropped;       // SEI, access unit delimiter
            case 5: return Kind::idrSlice;
            default: return Kind::other;
        }
    }
    switch ((header >> 1) & 0x3f) {
        case 32: case 33: case 34: return Kind::parameterSet;  // VPS, SPS, PPS
        case 35: case 39: case 40: return Kind::dropped;       // AUD, prefix and suffix SEI
        case 19: case 20: return Kind::idrSlice;
        default: return Kind::other;
    }
}
}  // namespace

std::vector<ByteView> splitNalUnits(ByteView stream) {
    std::vector<ByteView> units;
    size_t start = nextStart(stream, 0);
    while (start != npos) {
        size_t next = nextStart(stream, start);
        size_t end = next == npos ? stream.size() : next - 3;
        while (end > start && stream[end - 1] == 0) --end;  // zero_byte of a 4-byte start code
        if (end > start) units.push_back(stream.subspan(start, end - start));
        start = next;
    }
    return units;
}

AccessUnit convert(ByteView stream, Syntax syntax) {
    AccessUnit unit;
    for (ByteView nal : splitNalUnits(stream)) {
        switch (kindOf(nal[0], syntax)) {
            case Kind::parameterSet:
                unit.parameterSets.emplace_back(nal.begin(), nal.end());
                break;
            case Kind::dropped:
                break;
            case Kind::idrSlice:
                unit.hasIdr = true;
                [[fallthrough]];
            case Kind::other: {
                const auto n = uint32_t(nal.size());
                const uint8_t prefix[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
                unit.frame.insert(unit.frame.end(), prefix, prefix + 4);
                unit.frame.insert(unit.frame.end(), nal.begin(), nal.end());
                break;
            }
        }
    }
    return unit;
}

}  // namespace lumetra::annexb
