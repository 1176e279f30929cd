#pragma once
// The small value types that protocol messages carry, with their raw wire values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace lumetra {

inline constexpr std::uint16_t lumetraProtocolVersion = 5;
inline constexpr std::uint16_t lumetraDefaultPort = 7420;

// ---- Bit sets ---------------------------------------------------------------------------------
// A set of flags over an unsigned raw value. Undefined bits are kept as received, never masked.
template <class Self, class Raw>
struct OptionSet {
    using RawValue = Raw;
    Raw rawValue = 0;

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(Self other) const { return (rawValue & other.rawValue) == other.rawValue; }

    friend constexpr Self operator|(Self a, Self b) { return Self(Raw(a.rawValue | b.rawValue)); }
    friend constexpr Self operator&(Self a, Self b) { return Self(Raw(a.rawValue & b.rawValue)); }
    // Subtraction: the members of a that are not in b.
    friend constexpr Self operator-(Self a, Self b) { return Self(Raw(a.rawValue & ~b.rawValue)); }
    friend constexpr bool operator==(Self a, Self b) { return a.rawValue == b.rawValue; }
    constexpr Self& operator|=(Self other) {
        rawValue = Raw(rawValue | other.rawValue);
        return static_cast<Self&>(*this);
    }
    constexpr Self& operator-=(Self other) {
        rawValue = Raw(rawValue & ~other.rawValue);
        return static_cast<Self&>(*this);
    }
};

// The modifier flags of a key message.
struct KeyModifiers : OptionSet<KeyModifiers, std::uint8_t> {
    using OptionSet::OptionSet;
    static const KeyModifiers shift, control, option, command, capsLock, function;
};
inline constexpr KeyModifiers KeyModifiers::shift{std::uint8_t{1}};
inline constexpr KeyModifiers KeyModifiers::control{std::uint8_t{2}};
inline constexpr KeyModifiers KeyModifiers::option{std::uint8_t{4}};
inline constexpr KeyModifiers KeyModifiers::command{std::uint8_t{8}};
inline constexpr KeyModifiers KeyModifiers::capsLock{std::uint8_t{16}};
inline constexpr KeyModifiers KeyModifiers::function{std::uint8_t{32}};

// What the phone supports.
struct ClientCapabilities : OptionSet<ClientCapabilities, std::uint32_t> {
    using OptionSet::OptionSet;
    // The phone decodes HEVC video.
    static const ClientCapabilities hevc;
    // The phone draws the pointer itself: the capture leaves it out and the cursor image is sent.
    static const ClientCapabilities localCursor;
    // The phone's Live Activity push tokens are for the production push environment.
    static const ClientCapabilities productionPush;
};
inline constexpr ClientCapabilities ClientCapabilities::hevc{std::uint32_t{1}};
inline constexpr ClientCapabilities ClientCapabilities::localCursor{std::uint32_t{2}};
inline constexpr ClientCapabilities ClientCapabilities::productionPush{std::uint32_t{4}};

// The phone's choices for the session.
struct SessionOptions : OptionSet<SessionOptions, std::uint32_t> {
    using OptionSet::OptionSet;
    static const SessionOptions privacyScreen;  // black out the computer's own displays
    static const SessionOptions lockOnEnd;      // lock the computer when the session ends
};
inline constexpr SessionOptions SessionOptions::privacyScreen{std::uint32_t{1}};
inline constexpr SessionOptions SessionOptions::lockOnEnd{std::uint32_t{2}};

// ---- One-byte enumerations; the raw values are the wire values ----------------------------------
enum class DisplayMode : std::uint8_t {
    mirrorMain = 0,   // show a real display of the computer
    followPhone = 1,  // show a virtual display sized to the phone
};
enum class VideoCodec : std::uint8_t { h264 = 1, hevc = 2 };
enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };
enum class ScrollPhase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 3, cancelled = 4 };
enum class MomentumPhase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 3 };

// The reason carried by an error message. An unassigned number received reads as internalError.
enum class ErrorCode : std::uint16_t {
    unauthorized = 1,
    versionMismatch = 2,
    replaced = 3,
    internalError = 4,
    permissionsMissing = 5,
    idleTimeout = 6,
};

template <class E>
constexpr std::underlying_type_t<E> rawValue(E value) {
    return static_cast<std::underlying_type_t<E>>(value);
}

// Every enumeration above has its cases numbered from first to last without gaps.
template <class E>
struct RawRange;
template <> struct RawRange<DisplayMode> { static constexpr unsigned first = 0, last = 1; };
template <> struct RawRange<VideoCodec> { static constexpr unsigned first = 1, last = 2; };
template <> struct RawRange<MouseButton> { static constexpr unsigned first = 0, last = 2; };
template <> struct RawRange<ScrollPhase> { static constexpr unsigned first = 0, last = 4; };
template <> struct RawRange<MomentumPhase> { static constexpr unsigned first = 0, last = 3; };
template <> struct RawRange<ErrorCode> { static constexpr unsigned first = 1, last = 6; };

// The case with this raw value, or none for a value the type does not assign.
template <class E>
constexpr std::optional<E> fromRawValue(std::underlying_type_t<E> raw) {
    if (raw < RawRange<E>::first || raw > RawRange<E>::last) return std::nullopt;
    return static_cast<E>(raw);
}

// ---- Structures ---------------------------------------------------------------------------------
// The phone's view in pixels and its screen's pixels per point. Wire form: u32, u32, f32.
struct Viewport {
    std::uint32_t widthPx = 0;
    std::uint32_t heightPx = 0;
    float scale = 1;
    bool operator==(const Viewport&) const = default;
};

// The display the phone wants to see. Wire form: u8 mode, f32 density, u32 displayID.
// A default-made value is what a session assumes until the phone says otherwise.
struct DisplaySettings {
    struct Points {
        std::int64_t width;
        std::int64_t height;
        bool operator==(const Points&) const = default;
    };

    DisplayMode mode = DisplayMode::followPhone;
    // How many computer points a phone point shows in follow mode (larger: more, smaller content).
    float density = 1.25f;
    // In mirrorMain mode the display the phone picked from the display list; 0 lets the host pick.
    std::uint32_t displayID = 0;

    static constexpr DisplaySettings defaults() { return {}; }
    static constexpr Points minimumPointSize{800, 600};

    // The point size of the virtual display that shows this viewport at this density: enlarged,
    // keeping its aspect, to at least 800 by 600, never shrunk, both sides even.
    Points virtualDisplayPoints(const Viewport& viewport) const;

    bool operator==(const DisplaySettings&) const = default;
};

// One display of the computer as listed to the phone.
// Wire form: u32 id, string name, u32 widthPt, u32 heightPt, bool isMain.
struct DisplayDescriptor {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t widthPt = 0;
    std::uint32_t heightPt = 0;
    bool isMain = false;
    bool operator==(const DisplayDescriptor&) const = default;
};

}  // namespace lumetra

template <>
struct std::hash<lumetra::KeyModifiers> {
    std::size_t operator()(lumetra::KeyModifiers v) const noexcept { return v.rawValue; }
};
template <>
struct std::hash<lumetra::ClientCapabilities> {
    std::size_t operator()(lumetra::ClientCapabilities v) const noexcept { return v.rawValue; }
};
template <>
struct std::hash<lumetra::SessionOptions> {
    std::size_t operator()(lumetra::SessionOptions v) const noexcept { return v.rawValue; }
};
