#pragma once
// One message of every case with non-trivial field values, for round trips.
#include <vector>

#include "LumetraCore/Message.hpp"

namespace lumetra::test {

inline std::vector<Message> sampleMessages() {
    using namespace lumetra::msg;
    const Viewport viewport{1179, 2556, 3.0f};
    const DisplaySettings mirror{DisplayMode::mirrorMain, 0.75f, 69734400};
    return {
        Hello{5, "iPhone 15 · 测试", viewport, mirror, ClientCapabilities::hevc | ClientCapabilities::productionPush},
        HelloAck{5, "studio-mac"},
        Ping{7, 1},
        Pong{0xFFFFFFFF, 0x0123456789ABCDEF},
        Error{ErrorCode::permissionsMissing, "缺少屏幕录制权限"},
        VideoFormat{VideoCodec::hevc, {Bytes{0x40, 0x01}, Bytes{0x42, 0x01, 0x01}, Bytes{}}},
        VideoFrame{true, 16666, Bytes(3000, 0x5A)},
        SetViewport{{2556, 1179, 3.0f}},
        DisplayInfo{2360, 1640, 1180.0f, 820.5f},
        SetDisplay{{DisplayMode::followPhone, 1.5f, 0}},
        CursorPosition{0.25f, -0.5f, 4294967295u},
        CursorImage{42, 3.5f, 4.0f, 17.0f, 23.0f, Bytes{0x89, 'P', 'N', 'G'}},
        PathInfo{"直连 · 100.64.0.7"},
        DisplayList{{{1, "Built-in", 1512, 982, true}, {69734400, "DELL U2720Q", 2560, 1440, false}}},
        SetOptions{SessionOptions::privacyScreen | SessionOptions::lockOnEnd},
        PasteText{"line one\nline two", true},
        Clipboard{"copied"},
        PairRequest{"pair-7f3a", "Ana's iPhone"},
        PairResult{"dev-01", Bytes(32, 0xC4), "studio-mac"},
        LiveActivityRegister{true, "80a1b2c3", false},
        LiveActivityInfo{true, "channel-9", "studio-mac", ""},
        ClientReport{12.5f, 60},
        MouseMove{-3.25f, 7.0f},
        msg::MouseButton{lumetra::MouseButton::middle, true, 2},
        Scroll{0.0f, -12.0f, ScrollPhase::cancelled, MomentumPhase::ended},
        Key{0x24, true, KeyModifiers::command | KeyModifiers::function},
        Text{"héllo"},
        Bye{},
        RequestKeyframe{},
    };
}

}  // namespace lumetra::test
