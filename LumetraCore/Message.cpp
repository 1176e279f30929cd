#include "LumetraCore/Message.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "LumetraCore/ByteReader.hpp"
#include "LumetraCore/ByteWriter.hpp"

namespace lumetra {

namespace {

// ---- The fields of each payload, in wire order; one list serves encoding and decoding ----------
template <class T>
struct Fields;

#define LUMETRA_FIELDS(Type, ...)                                  \
    template <>                                                    \
    struct Fields<Type> {                                          \
        static auto of(auto& m) { return std::tie(__VA_ARGS__); } \
    }

LUMETRA_FIELDS(Viewport, m.widthPx, m.heightPx, m.scale);
LUMETRA_FIELDS(DisplaySettings, m.mode, m.density, m.displayID);
LUMETRA_FIELDS(DisplayDescriptor, m.id, m.name, m.widthPt, m.heightPt, m.isMain);

LUMETRA_FIELDS(msg::Hello, m.version, m.clientName, m.viewport, m.display, m.capabilities);
LUMETRA_FIELDS(msg::HelloAck, m.version, m.hostName);
LUMETRA_FIELDS(msg::Ping, m.id, m.sentMicros);
LUMETRA_FIELDS(msg::Pong, m.id, m.sentMicros);
LUMETRA_FIELDS(msg::Error, m.code, m.message);
LUMETRA_FIELDS(msg::VideoFormat, m.codec, m.parameterSets);
LUMETRA_FIELDS(msg::VideoFrame, m.isKeyframe, m.ptsMicros, m.data);
LUMETRA_FIELDS(msg::SetViewport, m.viewport);
LUMETRA_FIELDS(msg::DisplayInfo, m.captureWidthPx, m.captureHeightPx, m.displayWidthPt, m.displayHeightPt);
LUMETRA_FIELDS(msg::SetDisplay, m.display);
LUMETRA_FIELDS(msg::CursorPosition, m.x, m.y, m.appliedMoves);
LUMETRA_FIELDS(msg::CursorImage, m.id, m.hotX, m.hotY, m.widthPt, m.heightPt, m.png);
LUMETRA_FIELDS(msg::PathInfo, m.text);
LUMETRA_FIELDS(msg::DisplayList, m.displays);
LUMETRA_FIELDS(msg::SetOptions, m.options);
LUMETRA_FIELDS(msg::PasteText, m.text, m.pasteNow);
LUMETRA_FIELDS(msg::Clipboard, m.text);
LUMETRA_FIELDS(msg::PairRequest, m.pairingID, m.deviceName);
LUMETRA_FIELDS(msg::PairResult, m.deviceID, m.key, m.hostName);
LUMETRA_FIELDS(msg::LiveActivityRegister, m.enabled, m.pushToStartToken, m.hasActivity);
LUMETRA_FIELDS(msg::LiveActivityInfo, m.available, m.channelID, m.macName, m.note);
LUMETRA_FIELDS(msg::ClientReport, m.rttMs, m.fps);
LUMETRA_FIELDS(msg::MouseMove, m.dx, m.dy);
LUMETRA_FIELDS(msg::MouseButton, m.button, m.isDown, m.clickCount);
LUMETRA_FIELDS(msg::Scroll, m.dx, m.dy, m.phase, m.momentum);
LUMETRA_FIELDS(msg::Key, m.keyCode, m.isDown, m.modifiers);
LUMETRA_FIELDS(msg::Text, m.text);
#undef LUMETRA_FIELDS

// Bye and RequestKeyframe: empty payloads, never read.
template <>
struct Fields<msg::Bye> {
    static auto of(auto&) { return std::tie(); }
};
template <>
struct Fields<msg::RequestKeyframe> {
    static auto of(auto&) { return std::tie(); }
};

// The width of a list's count field, by element.
template <class T>
struct CountOf;
template <>
struct CountOf<Bytes> {  // parameter sets
    using type = std::uint8_t;
    static constexpr std::size_t minimumWireSize = 4;
};
template <>
struct CountOf<DisplayDescriptor> {
    using type = std::uint16_t;
    static constexpr std::size_t minimumWireSize = 17;
};

template <class E>
constexpr std::string_view enumName();
template <> constexpr std::string_view enumName<DisplayMode>() { return "DisplayMode"; }
template <> constexpr std::string_view enumName<VideoCodec>() { return "VideoCodec"; }
template <> constexpr std::string_view enumName<MouseButton>() { return "MouseButton"; }
template <> constexpr std::string_view enumName<ScrollPhase>() { return "ScrollPhase"; }
template <> constexpr std::string_view enumName<MomentumPhase>() { return "MomentumPhase"; }

template <class T>
concept BitSet = requires(T t) { typename T::RawValue; t.rawValue; };

template <class T>
concept Record = requires(T& t) { Fields<T>::of(t); };

struct Encoder {
    ByteWriter& out;

    void operator()(std::uint8_t v) { out.u8(v); }
    void operator()(bool v) { out.boolean(v); }
    void operator()(std::uint16_t v) { out.u16(v); }
    void operator()(std::uint32_t v) { out.u32(v); }
    void operator()(std::uint64_t v) { out.u64(v); }
    void operator()(float v) { out.f32(v); }
    void operator()(const Bytes& v) { out.bytes(v); }
    void operator()(const std::string& v) { out.string(v); }
    template <class E>
        requires std::is_enum_v<E>
    void operator()(E v) {
        (*this)(rawValue(v));
    }
    template <BitSet S>
    void operator()(S v) {
        (*this)(v.rawValue);
    }
    template <Record R>
    void operator()(const R& record) {
        std::apply([this](const auto&... field) { ((*this)(field), ...); }, Fields<R>::of(record));
    }
    template <class T>
    void operator()(const std::vector<T>& list) {
        using Count = typename CountOf<T>::type;
        if (list.size() > std::numeric_limits<Count>::max()) {
            out.refuse(EncodeError::tooManyElements);
            return;
        }
        (*this)(Count(list.size()));
        for (const auto& element : list) (*this)(element);
    }
};

struct Decoder {
    ByteReader& in;

    void operator()(std::uint8_t& v) { v = in.u8(); }
    void operator()(bool& v) { v = in.boolean(); }
    void operator()(std::uint16_t& v) { v = in.u16(); }
    void operator()(std::uint32_t& v) { v = in.u32(); }
    void operator()(std::uint64_t& v) { v = in.u64(); }
    void operator()(float& v) { v = in.f32(); }
    void operator()(Bytes& v) { v = in.bytes(); }
    void operator()(std::string& v) { v = in.string(); }
    template <class E>
        requires std::is_enum_v<E>
    void operator()(E& v) {
        std::underlying_type_t<E> raw{};
        (*this)(raw);
        if (in.failed()) return;
        const auto value = fromRawValue<E>(raw);
        if constexpr (std::is_same_v<E, ErrorCode>) {
            v = value.value_or(ErrorCode::internalError);
        } else if (value) {
            v = *value;
        } else {
            in.fail(ProtocolError::invalidValue(std::string(enumName<E>()) + " raw value " +
                                                std::to_string(unsigned(raw))));
        }
    }
    template <BitSet S>
    void operator()(S& v) {
        (*this)(v.rawValue);
    }
    template <Record R>
    void operator()(R& record) {
        std::apply([this](auto&... field) { ((*this)(field), ...); }, Fields<R>::of(record));
    }
    template <class T>
    void operator()(std::vector<T>& list) {
        typename CountOf<T>::type count{};
        (*this)(count);
        // Reserve only what the bytes present can hold, whatever the count claims.
        list.reserve(std::min<std::size_t>(count, in.remaining() / CountOf<T>::minimumWireSize));
        for (std::size_t i = 0; i < count && !in.failed(); ++i) {
            T element{};
            (*this)(element);
            list.push_back(std::move(element));
        }
    }
};

// Decodes straight into a new element of `out`, so a message is built once and never moved.
template <class M>
Status<ProtocolError> appendAs(ByteView payload, std::vector<Message>& out) {
    ByteReader reader(payload);
    auto& message = std::get<M>(out.emplace_back(std::in_place_type<M>));
    Decoder{reader}(message);
    if (reader.failed()) {
        out.pop_back();
        return fail(*reader.error());
    }
    return {};
}

using AppendFunction = Status<ProtocolError> (*)(ByteView, std::vector<Message>&);

// Indexed by type byte; empty for unassigned numbers.
constexpr std::array<AppendFunction, 256> decoders = [] {
    std::array<AppendFunction, 256> table{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((table[rawValue(std::variant_alternative_t<I, Message>::type)] =
              &appendAs<std::variant_alternative_t<I, Message>>),
         ...);
    }(std::make_index_sequence<std::variant_size_v<Message>>{});
    return table;
}();

ProtocolError unassigned(MessageType type) {
    return ProtocolError::invalidValue("MessageType raw value " + std::to_string(unsigned(rawValue(type))));
}

void writePayload(const Message& message, ByteWriter& out) {
    std::visit([&out](const auto& m) { Encoder{out}(m); }, message);
}

constexpr std::size_t maxPayload = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::optional<MessageType> messageTypeFromRaw(std::uint8_t raw) {
    if (decoders[raw] == nullptr) return std::nullopt;
    return static_cast<MessageType>(raw);
}

MessageType messageType(const Message& message) {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::type; }, message);
}

Result<Bytes, EncodeError> encodePayload(const Message& message) {
    ByteWriter writer;
    writePayload(message, writer);
    if (writer.error()) return fail(*writer.error());
    if (writer.data().size() > maxPayload) return fail(EncodeError::payloadTooLong);
    return std::move(writer).take();
}

Status<EncodeError> appendFramed(const Message& message, Bytes& out) {
    const std::size_t start = out.size();
    ByteWriter writer(std::move(out));
    writer.u8(rawValue(messageType(message)));
    writer.u32(0);  // the length, filled in below
    writePayload(message, writer);
    const std::optional<EncodeError> error = writer.error();
    out = std::move(writer).take();
    const std::size_t length = out.size() - start - 5;
    if (error || length > maxPayload) {
        out.resize(start);
        return fail(error.value_or(EncodeError::payloadTooLong));
    }
    out[start + 1] = std::uint8_t(length >> 24);
    out[start + 2] = std::uint8_t(length >> 16);
    out[start + 3] = std::uint8_t(length >> 8);
    out[start + 4] = std::uint8_t(length);
    return {};
}

Result<Bytes, EncodeError> framed(const Message& message) {
    Bytes out;
    if (auto status = appendFramed(message, out); !status) return fail(status.error());
    return out;
}

Status<ProtocolError> appendDecoded(MessageType type, ByteView payload, std::vector<Message>& out) {
    const AppendFunction append = decoders[rawValue(type)];
    if (append == nullptr) return fail(unassigned(type));
    return append(payload, out);
}

Result<Message, ProtocolError> decodeMessage(MessageType type, ByteView payload) {
    std::vector<Message> out;
    out.reserve(1);
    if (auto status = appendDecoded(type, payload, out); !status) return fail(status.error());
    return std::move(out.front());
}

}  // namespace lumetra
