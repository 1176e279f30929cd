#pragma once
// Every message of the wire protocol, one struct per case, and the payload codec of both
// directions. A frame is the type byte, the payload length as a big-endian u32, the payload.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/ProtocolError.hpp"
#include "LumetraCore/ProtocolValues.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

// The frame's type byte. Numbers without a case are skipped by the frame decoder.
enum class MessageType : std::uint8_t {
    hello = 1,
    helloAck = 2,
    ping = 3,
    pong = 4,
    error = 5,
    bye = 6,
    videoFormat = 10,
    videoFrame = 11,
    requestKeyframe = 12,
    setViewport = 13,
    displayInfo = 14,
    setDisplay = 15,
    cursorPosition = 16,
    cursorImage = 17,
    pathInfo = 18,
    displayList = 19,
    mouseMove = 20,
    mouseButton = 21,
    scroll = 22,
    key = 23,
    text = 24,
    clientReport = 25,
    setOptions = 26,
    pasteText = 27,
    clipboard = 30,
    pairRequest = 40,
    pairResult = 41,
    liveActivityRegister = 50,
    liveActivityInfo = 51,
};

// The type with this number, or none for an unassigned one.
std::optional<MessageType> messageTypeFromRaw(std::uint8_t raw);

// The cases of Message. "phone" and "host" say who sends each; the host ignores host-to-phone
// messages that arrive from a phone.
namespace msg {

// phone -> host: opens the session.
struct Hello {
    static constexpr MessageType type = MessageType::hello;
    std::uint16_t version = lumetraProtocolVersion;
    std::string clientName;
    Viewport viewport;
    DisplaySettings display;
    ClientCapabilities capabilities;
    bool operator==(const Hello&) const = default;
};
// host -> phone
struct HelloAck {
    static constexpr MessageType type = MessageType::helloAck;
    std::uint16_t version = lumetraProtocolVersion;
    std::string hostName;
    bool operator==(const HelloAck&) const = default;
};
// phone -> host; sentMicros is the sender's clock in microseconds.
struct Ping {
    static constexpr MessageType type = MessageType::ping;
    std::uint32_t id = 0;
    std::uint64_t sentMicros = 0;
    bool operator==(const Ping&) const = default;
};
// host -> phone: both fields copied from the ping it answers.
struct Pong {
    static constexpr MessageType type = MessageType::pong;
    std::uint32_t id = 0;
    std::uint64_t sentMicros = 0;
    bool operator==(const Pong&) const = default;
};
// host -> phone: why the host refuses or ends the session, with a text for the user.
struct Error {
    static constexpr MessageType type = MessageType::error;
    ErrorCode code = ErrorCode::internalError;
    std::string message;
    bool operator==(const Error&) const = default;
};
// host -> phone: at most 255 parameter sets.
struct VideoFormat {
    static constexpr MessageType type = MessageType::videoFormat;
    VideoCodec codec = VideoCodec::h264;
    std::vector<Bytes> parameterSets;
    bool operator==(const VideoFormat&) const = default;
};
// host -> phone: one encoded frame.
struct VideoFrame {
    static constexpr MessageType type = MessageType::videoFrame;
    bool isKeyframe = false;
    std::uint64_t ptsMicros = 0;
    Bytes data;
    bool operator==(const VideoFrame&) const = default;
};
// phone -> host
struct SetViewport {
    static constexpr MessageType type = MessageType::setViewport;
    Viewport viewport;
    bool operator==(const SetViewport&) const = default;
};
// host -> phone
struct DisplayInfo {
    static constexpr MessageType type = MessageType::displayInfo;
    std::uint32_t captureWidthPx = 0;
    std::uint32_t captureHeightPx = 0;
    float displayWidthPt = 0;
    float displayHeightPt = 0;
    bool operator==(const DisplayInfo&) const = default;
};
// phone -> host
struct SetDisplay {
    static constexpr MessageType type = MessageType::setDisplay;
    DisplaySettings display;
    bool operator==(const SetDisplay&) const = default;
};
// host -> phone: the pointer normalized to the captured display; appliedMoves counts the
// mouseMove messages applied so far, wrapping.
struct CursorPosition {
    static constexpr MessageType type = MessageType::cursorPosition;
    float x = 0;
    float y = 0;
    std::uint32_t appliedMoves = 0;
    bool operator==(const CursorPosition&) const = default;
};
// host -> phone: the cursor image as PNG.
struct CursorImage {
    static constexpr MessageType type = MessageType::cursorImage;
    std::uint32_t id = 0;
    float hotX = 0;
    float hotY = 0;
    float widthPt = 0;
    float heightPt = 0;
    Bytes png;
    bool operator==(const CursorImage&) const = default;
};
// host -> phone: the network path description.
struct PathInfo {
    static constexpr MessageType type = MessageType::pathInfo;
    std::string text;
    bool operator==(const PathInfo&) const = default;
};
// host -> phone: at most 65535 displays.
struct DisplayList {
    static constexpr MessageType type = MessageType::displayList;
    std::vector<DisplayDescriptor> displays;
    bool operator==(const DisplayList&) const = default;
};
// phone -> host
struct SetOptions {
    static constexpr MessageType type = MessageType::setOptions;
    SessionOptions options;
    bool operator==(const SetOptions&) const = default;
};
// phone -> host: put the text on the clipboard, and paste it when pasteNow.
struct PasteText {
    static constexpr MessageType type = MessageType::pasteText;
    std::string text;
    bool pasteNow = false;
    bool operator==(const PasteText&) const = default;
};
// host -> phone: new text on the computer's clipboard.
struct Clipboard {
    static constexpr MessageType type = MessageType::clipboard;
    std::string text;
    bool operator==(const Clipboard&) const = default;
};
// phone -> host
struct PairRequest {
    static constexpr MessageType type = MessageType::pairRequest;
    std::string pairingID;
    std::string deviceName;
    bool operator==(const PairRequest&) const = default;
};
// host -> phone
struct PairResult {
    static constexpr MessageType type = MessageType::pairResult;
    std::string deviceID;
    Bytes key;
    std::string hostName;
    bool operator==(const PairResult&) const = default;
};
// phone -> host
struct LiveActivityRegister {
    static constexpr MessageType type = MessageType::liveActivityRegister;
    bool enabled = false;
    std::string pushToStartToken;
    bool hasActivity = false;
    bool operator==(const LiveActivityRegister&) const = default;
};
// host -> phone
struct LiveActivityInfo {
    static constexpr MessageType type = MessageType::liveActivityInfo;
    bool available = false;
    std::string channelID;
    std::string macName;
    std::string note;
    bool operator==(const LiveActivityInfo&) const = default;
};
// phone -> host: round trip in milliseconds and the frames per second shown.
struct ClientReport {
    static constexpr MessageType type = MessageType::clientReport;
    float rttMs = 0;
    std::uint16_t fps = 0;
    bool operator==(const ClientReport&) const = default;
};
// phone -> host
struct MouseMove {
    static constexpr MessageType type = MessageType::mouseMove;
    float dx = 0;
    float dy = 0;
    bool operator==(const MouseMove&) const = default;
};
// phone -> host
struct MouseButton {
    static constexpr MessageType type = MessageType::mouseButton;
    lumetra::MouseButton button = lumetra::MouseButton::left;
    bool isDown = false;
    std::uint8_t clickCount = 0;
    bool operator==(const MouseButton&) const = default;
};
// phone -> host
struct Scroll {
    static constexpr MessageType type = MessageType::scroll;
    float dx = 0;
    float dy = 0;
    ScrollPhase phase = ScrollPhase::none;
    MomentumPhase momentum = MomentumPhase::none;
    bool operator==(const Scroll&) const = default;
};
// phone -> host: keyCode is a virtual key code of the MacKey table.
struct Key {
    static constexpr MessageType type = MessageType::key;
    std::uint16_t keyCode = 0;
    bool isDown = false;
    KeyModifiers modifiers;
    bool operator==(const Key&) const = default;
};
// phone -> host: text to type.
struct Text {
    static constexpr MessageType type = MessageType::text;
    std::string text;
    bool operator==(const Text&) const = default;
};
// phone -> host: the user ended the session.
struct Bye {
    static constexpr MessageType type = MessageType::bye;
    bool operator==(const Bye&) const = default;
};
// phone -> host
struct RequestKeyframe {
    static constexpr MessageType type = MessageType::requestKeyframe;
    bool operator==(const RequestKeyframe&) const = default;
};

}  // namespace msg

// One message of either direction. Equality is per case, floats compared as floats.
using Message = std::variant<msg::Hello, msg::HelloAck, msg::Ping, msg::Pong, msg::Error,
                             msg::VideoFormat, msg::VideoFrame, msg::SetViewport, msg::DisplayInfo,
                             msg::SetDisplay, msg::CursorPosition, msg::CursorImage, msg::PathInfo,
                             msg::DisplayList, msg::SetOptions, msg::PasteText, msg::Clipboard,
                             msg::PairRequest, msg::PairResult, msg::LiveActivityRegister,
                             msg::LiveActivityInfo, msg::ClientReport, msg::MouseMove,
                             msg::MouseButton, msg::Scroll, msg::Key, msg::Text, msg::Bye,
                             msg::RequestKeyframe>;

MessageType messageType(const Message& message);

// The payload bytes of a message; refused when a list or field exceeds its count or length field.
Result<Bytes, EncodeError> encodePayload(const Message& message);
// One whole frame ready to send. No check against the receiver's 16 MiB limit.
Result<Bytes, EncodeError> framed(const Message& message);
// Appends one frame to `out`; on failure `out` is left as it was.
Status<EncodeError> appendFramed(const Message& message, Bytes& out);

// Reads the payload of a known type from its first byte; bytes after the last field are ignored.
Result<Message, ProtocolError> decodeMessage(MessageType type, ByteView payload);
// The same, appending the message to `out` (the frame decoder's loop); on an error `out` is
// left as it was.
Status<ProtocolError> appendDecoded(MessageType type, ByteView payload, std::vector<Message>& out);

}  // namespace lumetra
