#pragma once
// The STUN (RFC 5389) and TURN (RFC 5766) message codec and TURN ChannelData framing: the subset
// this system speaks. Value types and pure functions only; any thread may call them. Decoders
// take datagrams from the network and never read past the bytes they are given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraNet/Common/SocketAddress.hpp"

namespace lumetra {

struct StunMessage {
    enum class Method : std::uint16_t {
        binding = 0x001,
        allocate = 0x003,
        refresh = 0x004,
        send = 0x006,
        data = 0x007,
        createPermission = 0x008,
        channelBind = 0x009,
    };
    // The class bits as they sit in the message-type field (C1 = 0x100, C0 = 0x010).
    enum class Class : std::uint16_t { request = 0x000, indication = 0x010, success = 0x100, error = 0x110 };

    struct Attribute {
        std::uint16_t type = 0;
        Bytes value;  // without padding
        bool operator==(const Attribute&) const = default;
    };

    struct AttributeType {
        static constexpr std::uint16_t username = 0x0006;
        static constexpr std::uint16_t messageIntegrity = 0x0008;
        static constexpr std::uint16_t errorCode = 0x0009;
        static constexpr std::uint16_t channelNumber = 0x000C;
        static constexpr std::uint16_t lifetime = 0x000D;
        static constexpr std::uint16_t xorPeerAddress = 0x0012;
        static constexpr std::uint16_t data = 0x0013;
        static constexpr std::uint16_t realm = 0x0014;
        static constexpr std::uint16_t nonce = 0x0015;
        static constexpr std::uint16_t xorRelayedAddress = 0x0016;
        static constexpr std::uint16_t requestedTransport = 0x0019;
        static constexpr std::uint16_t xorMappedAddress = 0x0020;
        static constexpr std::uint16_t software = 0x8022;
        static constexpr std::uint16_t fingerprint = 0x8028;  // never written, never checked
    };

    struct ErrorCode {
        int code = 0;
        std::string reason;
        bool operator==(const ErrorCode&) const = default;
    };

    static constexpr std::uint32_t magicCookie = 0x2112A442;

    Method method = Method::binding;
    Class messageClass = Class::request;
    Bytes transactionID;  // 12 bytes
    std::vector<Attribute> attributes;  // wire order, repeated and unknown types included

    StunMessage() = default;
    StunMessage(Method method, Class messageClass, Bytes transactionID, std::vector<Attribute> attributes = {})
        : method(method),
          messageClass(messageClass),
          transactionID(std::move(transactionID)),
          attributes(std::move(attributes)) {}

    // The wire bytes. With a key, MESSAGE-INTEGRITY (HMAC-SHA1) is appended last. Gives empty
    // bytes when the body would not fit the 16-bit length field (no caller sends that much).
    Bytes encode(std::optional<ByteView> integrityKey = std::nullopt) const;
    // None unless the bytes are a well-formed message of a known method.
    static std::optional<StunMessage> decode(ByteView data);
    // At least 20 bytes, first byte at most 63 and the magic cookie at offset 4.
    static bool looksLikeStun(ByteView data);

    // The value of the first attribute of a type; null when there is none. Points into *this.
    const Bytes* attribute(std::uint16_t type) const;
    // The first attribute of a type read as UTF-8 text, invalid sequences replaced.
    std::optional<std::string> textAttribute(std::uint16_t type) const;
    // The address of the first XOR-address attribute of a type, decoded with this transaction ID.
    std::optional<SocketAddress> xorAddress(std::uint16_t type) const;
    // ERROR-CODE as (code, reason); none without it or when it is shorter than 4 bytes.
    std::optional<ErrorCode> error() const;

    static Attribute xorAddress(std::uint16_t type, const SocketAddress& address, ByteView transactionID);
    static Attribute text(std::uint16_t type, std::string_view text);
    static Attribute uint32(std::uint16_t type, std::uint32_t value);

    // True only when the raw bytes decode and their first MESSAGE-INTEGRITY (20 bytes) equals
    // HMAC-SHA1 under the key over what precedes it; compared in constant time.
    static bool hasValidIntegrity(ByteView raw, ByteView key);
    static Bytes newTransactionID();
    // MD5 of "username:realm:password" (RFC 5389 15.4), without normalising the texts.
    static Bytes longTermKey(std::string_view username, std::string_view realm, std::string_view password);

    bool operator==(const StunMessage&) const = default;
};

// The method's case name as error texts spell it ("allocate", "channelBind").
std::string_view methodName(StunMessage::Method method);

// TURN ChannelData framing (RFC 5766 11.4).
struct ChannelData {
    static constexpr std::uint16_t channelMin = 0x4000;
    static constexpr std::uint16_t channelMax = 0x4FFF;

    struct Frame {
        std::uint16_t channel = 0;
        ByteView payload;  // points into the decoded bytes
    };

    // Channel, length, payload, zero padding to 4. Empty for a payload above 65535 bytes.
    static Bytes encode(std::uint16_t channel, ByteView payload);
    // None for fewer than 4 bytes, a first nibble other than 4, or a payload past the end.
    static std::optional<Frame> decode(ByteView data);
};

}  // namespace lumetra
