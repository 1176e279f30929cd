#include "LumetraNet/Stun/StunMessage.hpp"

#include <algorithm>
#include <array>

#include "LumetraCore/Utf8.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

namespace {

constexpr size_t headerSize = 20;
constexpr size_t integritySize = 20;
constexpr std::array<std::uint8_t, 4> cookieBytes = {0x21, 0x12, 0xA4, 0x42};

std::uint16_t read16(ByteView d, size_t at) { return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]); }

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void pad4(Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}

size_t padded(size_t n) { return (n + 3) & ~size_t(3); }

// The method number spread over the type field around the class bits (RFC 5389 6).
std::uint16_t messageType(StunMessage::Method method, StunMessage::Class cls) {
    auto m = static_cast<std::uint16_t>(method);
    return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                      static_cast<std::uint16_t>(cls));
}

std::optional<StunMessage::Method> knownMethod(std::uint16_t number) {
    switch (number) {
        case 0x001: case 0x003: case 0x004: case 0x006: case 0x007: case 0x008: case 0x009:
            return static_cast<StunMessage::Method>(number);
        default:
            return std::nullopt;
    }
}

// The XOR key stream: the magic cookie, then the transaction ID (RFC 5389 15.2).
std::uint8_t keyStream(ByteView transactionID, size_t i) {
    if (i < 4) return cookieBytes[i];
    return i - 4 < transactionID.size() ? transactionID[i - 4] : 0;
}

}  // namespace

bool StunMessage::looksLikeStun(ByteView data) {
    return data.size() >= headerSize && data[0] <= 63 &&
           std::equal(cookieBytes.begin(), cookieBytes.end(), data.begin() + 4);
}

Bytes StunMessage::encode(std::optional<ByteView> integrityKey) const {
    Bytes body;
    for (const auto& a : attributes) {
        if (a.value.size() > 0xFFFF) return {};
        put16(body, a.type);
        put16(body, static_cast<std::uint16_t>(a.value.size()));
        body.insert(body.end(), a.value.begin(), a.value.end());
        pad4(body);
    }
    size_t length = body.size() + (integrityKey ? 4 + integritySize : 0);
    if (length > 0xFFFF) return {};

    Bytes out;
    out.reserve(headerSize + length);
    put16(out, messageType(method, messageClass));
    put16(out, static_cast<std::uint16_t>(length));
    out.insert(out.end(), cookieBytes.begin(), cookieBytes.end());
    out.insert(out.end(), transactionID.begin(), transactionID.end());
    out.insert(out.end(), body.begin(), body.end());
    if (integrityKey) {
        auto mac = crypto::hmacSha1(*integrityKey, out);
        put16(out, AttributeType::messageIntegrity);
        put16(out, integritySize);
        out.insert(out.end(), mac.begin(), mac.end());
    }
    return out;
}

std::optional<StunMessage> StunMessage::decode(ByteView data) {
    if (data.size() < headerSize) return std::nullopt;
    if (data[0] > 63) return std::nullopt;
    if (!std::equal(cookieBytes.begin(), cookieBytes.end(), data.begin() + 4)) return std::nullopt;
    size_t length = read16(data, 2);
    if (length % 4) return std::nullopt;
    if (headerSize + length > data.size()) return std::nullopt;
    std::uint16_t type = read16(data, 0);
    auto method = knownMethod(static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) |
                                                         ((type >> 2) & 0x0F80)));
    if (!method) return std::nullopt;

    StunMessage message;
    message.method = *method;
    message.messageClass = static_cast<Class>(type & 0x0110);
    message.transactionID.assign(data.begin() + 8, data.begin() + headerSize);
    size_t end = headerSize + length;
    size_t at = headerSize;
    while (end - at >= 4) {
        std::uint16_t attrType = read16(data, at);
        size_t attrLength = read16(data, at + 2);
        if (attrLength > end - at - 4) return std::nullopt;
        auto value = data.subspan(at + 4, attrLength);
        message.attributes.push_back({attrType, Bytes(value.begin(), value.end())});
        at += 4 + padded(attrLength);
        if (at > end) break;  // cannot happen for a length that is a multiple of 4
    }
    return message;
}

const Bytes* StunMessage::attribute(std::uint16_t type) const {
    for (const auto& a : attributes)
        if (a.type == type) return &a.value;
    return nullptr;
}

std::optional<std::string> StunMessage::textAttribute(std::uint16_t type) const {
    const Bytes* value = attribute(type);
    if (!value) return std::nullopt;
    return utf8::repaired(asString(*value));
}

std::optional<SocketAddress> StunMessage::xorAddress(std::uint16_t type) const {
    const Bytes* value = attribute(type);
    if (!value || value->size() < 8) return std::nullopt;
    size_t hostSize = (*value)[1] == 0x01 ? 4 : 16;
    if (value->size() < 4 + hostSize) return std::nullopt;
    auto port = static_cast<std::uint16_t>(read16(*value, 2) ^ 0x2112);
    Bytes host(hostSize);
    for (size_t i = 0; i < hostSize; ++i)
        host[i] = static_cast<std::uint8_t>((*value)[4 + i] ^ keyStream(transactionID, i));
    return SocketAddress(std::move(host), port);
}

std::optional<StunMessage::ErrorCode> StunMessage::error() const {
    const Bytes* value = attribute(AttributeType::errorCode);
    if (!value || value->size() < 4) return std::nullopt;
    int code = ((*value)[2] & 7) * 100 + (*value)[3];
    return ErrorCode{code, utf8::repaired(asString(ByteView(*value).subspan(4)))};
}

StunMessage::Attribute StunMessage::xorAddress(std::uint16_t type, const SocketAddress& address,
                                               ByteView transactionID) {
    Bytes value;
    value.push_back(0);
    value.push_back(address.isIPv4() ? 0x01 : 0x02);
    put16(value, static_cast<std::uint16_t>(address.port ^ 0x2112));
    for (size_t i = 0; i < address.host.size(); ++i)
        value.push_back(static_cast<std::uint8_t>(address.host[i] ^ keyStream(transactionID, i)));
    return {type, std::move(value)};
}

StunMessage::Attribute StunMessage::text(std::uint16_t type, std::string_view text) {
    return {type, toBytes(text)};
}

StunMessage::Attribute StunMessage::uint32(std::uint16_t type, std::uint32_t value) {
    return {type,
            {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
}

bool StunMessage::hasValidIntegrity(ByteView raw, ByteView key) {
    auto message = decode(raw);
    if (!message || !message->attribute(AttributeType::messageIntegrity)) return false;
    size_t end = headerSize + read16(raw, 2);
    size_t at = headerSize;
    while (end - at >= 4) {
        std::uint16_t type = read16(raw, at);
        size_t length = read16(raw, at + 2);
        if (type == AttributeType::messageIntegrity) {
            if (length != integritySize || at + 4 + integritySize > raw.size()) return false;
            Bytes covered(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(at));
            auto patched = static_cast<std::uint16_t>(at + 4 + integritySize - headerSize);
            covered[2] = static_cast<std::uint8_t>(patched >> 8);
            covered[3] = static_cast<std::uint8_t>(patched);
            auto mac = crypto::hmacSha1(key, covered);
            return crypto::constantTimeEquals(mac, raw.subspan(at + 4, integritySize));
        }
        at += 4 + padded(length);
    }
    return false;
}

Bytes StunMessage::newTransactionID() { return crypto::randomBytes(12); }

Bytes StunMessage::longTermKey(std::string_view username, std::string_view realm, std::string_view password) {
    std::string input;
    input.append(username).append(":").append(realm).append(":").append(password);
    auto digest = crypto::md5(asBytes(input));
    return Bytes(digest.begin(), digest.end());
}

std::string_view methodName(StunMessage::Method method) {
    switch (method) {
        case StunMessage::Method::binding: return "binding";
        case StunMessage::Method::allocate: return "allocate";
        case StunMessage::Method::refresh: return "refresh";
        case StunMessage::Method::send: return "send";
        case StunMessage::Method::data: return "data";
        case StunMessage::Method::createPermission: return "createPermission";
        case StunMessage::Method::channelBind: return "channelBind";
    }
    return "unknown";
}

Bytes ChannelData::encode(std::uint16_t channel, ByteView payload) {
    if (payload.size() > 0xFFFF) return {};
    Bytes out;
    out.reserve(4 + padded(payload.size()));
    put16(out, channel);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    pad4(out);
    return out;
}

std::optional<ChannelData::Frame> ChannelData::decode(ByteView data) {
    if (data.size() < 4 || (data[0] >> 4) != 4) return std::nullopt;
    size_t length = read16(data, 2);
    if (4 + length > data.size()) return std::nullopt;
    return Frame{read16(data, 0), data.subspan(4, length)};
}

}  // namespace lumetra
