#include "LumetraCore/PairingLink.hpp"

#include <map>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraCore/LumetraTLSKey.hpp"
#include "LumetraCore/Utf8.hpp"

namespace lumetra {

namespace {

// Unreserved characters (RFC 3986 2.3) and the few sub-delimiters that mean nothing inside a
// query value stay as they are; "&", "=", "+" and "#" are always escaped, so no reader can take
// a value apart or read "+" as a space.
bool keptInQuery(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case ':': case '@': case '/': case '?':
        case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case ';':
            return true;
        default:
            return false;
    }
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (keptInQuery(c)) {
            out.push_back(char(c));
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None for text that is no percent-decoded UTF-8. A "+" stays a plus sign.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(char(hi << 4 | lo));
        i += 2;
    }
    if (!utf8::isValid(out)) return std::nullopt;
    return out;
}

bool isSchemeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// A malformed escape anywhere makes the text no URL at all.
bool escapesAreWellFormed(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
    }
    return true;
}

struct Components {
    std::string_view scheme;
    std::string host;
    std::optional<std::string_view> query;
};

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment] (RFC 3986 3).
std::optional<Components> splitURL(std::string_view url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    if (!escapesAreWellFormed(url)) return std::nullopt;
    Components parts;
    size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    parts.scheme = url.substr(0, colon);
    if (!(parts.scheme[0] >= 'A' && parts.scheme[0] <= 'Z') && !(parts.scheme[0] >= 'a' && parts.scheme[0] <= 'z')) {
        return std::nullopt;
    }
    for (char c : parts.scheme) {
        if (!isSchemeChar(c)) return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.starts_with('[')) {
        if (size_t portColon = authority.find(':'); portColon != std::string_view::npos) {
            for (char c : authority.substr(portColon + 1)) {
                if (c < '0' || c > '9') return std::nullopt;
            }
            authority = authority.substr(0, portColon);
        }
    }
    auto host = percentDecoded(authority);
    if (!host) return std::nullopt;
    parts.host = std::move(*host);
    return parts;
}

std::optional<std::uint16_t> readPort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return std::uint16_t(value);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PairingLink::queryItems() const {
    std::vector<std::pair<std::string, std::string>> items{{"name", hostName}, {"addr", address}};
    if (dnsName) items.emplace_back("dns", *dnsName);
    items.emplace_back("port", std::to_string(port));
    items.emplace_back("id", pairingID);
    items.emplace_back("key", base64URLEncodedString(key));
    return items;
}

std::string PairingLink::urlWithItems(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = std::string(scheme) + "://pair";
    char separator = '?';
    for (auto& [name, value] : items) {
        out.push_back(separator);
        separator = '&';
        appendEscaped(out, name);
        out.push_back('=');
        appendEscaped(out, value);
    }
    return out;
}

std::string PairingLink::url() const { return urlWithItems(queryItems()); }

std::optional<PairingLink> PairingLink::parse(std::string_view url) {
    auto parts = splitURL(url);
    if (!parts || parts->scheme != scheme || parts->host != "pair") return std::nullopt;

    std::map<std::string, std::string, std::less<>> items;
    std::string_view query = parts->query.value_or("");
    while (parts->query) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (size_t eq = piece.find('='); eq != std::string_view::npos) {
            auto name = percentDecoded(piece.substr(0, eq));
            auto value = percentDecoded(piece.substr(eq + 1));
            if (name && value) items.try_emplace(std::move(*name), std::move(*value));  // first one wins
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (items.empty()) return std::nullopt;

    auto find = [&](std::string_view name) -> const std::string* {
        auto it = items.find(name);
        return it == items.end() ? nullptr : &it->second;
    };
    const std::string *name = find("name"), *addr = find("addr"), *id = find("id"), *port = find("port"),
                      *key = find("key");
    if (!name || !addr || !id || !port || !key) return std::nullopt;
    auto portNumber = readPort(*port);
    if (!portNumber) return std::nullopt;
    auto keyBytes = base64URLDecoded(*key);
    if (!keyBytes || keyBytes->size() != LumetraTLS::keyLength) return std::nullopt;
    if (id->empty()) return std::nullopt;

    PairingLink link;
    link.hostName = *name;
    link.address = *addr;
    if (const std::string* dns = find("dns")) link.dnsName = *dns;
    link.port = *portNumber;
    link.pairingID = *id;
    link.key = std::move(*keyBytes);
    return link;
}

}  // namespace lumetra
