#include "LumetraNet/Rendezvous/Rendezvous.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"

#ifndef LUMETRA_RENDEZVOUS_URL
#define LUMETRA_RENDEZVOUS_URL "https://rendezvous.lumetra.invalid"
#endif
#ifndef LUMETRA_RENDEZVOUS_LEGACY_URL
#define LUMETRA_RENDEZVOUS_LEGACY_URL "https://relay.lumetra.invalid"
#endif

namespace lumetra {

namespace urls = boost::urls;

const urls::url& Rendezvous::defaultURL() {
    static const urls::url url = urls::parse_uri(LUMETRA_RENDEZVOUS_URL).value();
    return url;
}

const urls::url& Rendezvous::legacyURL() {
    static const urls::url url = urls::parse_uri(LUMETRA_RENDEZVOUS_LEGACY_URL).value();
    return url;
}

urls::url Rendezvous::current(const urls::url& url) {
    // The encoded hosts, compared byte for byte: a host in other letter case is another host.
    if (url.has_authority() && legacyURL().has_authority() && url.encoded_host() == legacyURL().encoded_host())
        return defaultURL();
    return url;
}

urls::url Rendezvous::webSocketURL(const urls::url& base, std::string_view path) {
    urls::url out = current(base);
    bool plain = out.has_scheme() && out.scheme() == "http";
    std::string joined(out.encoded_path());
    if (joined.empty() || joined.back() != '/') joined += '/';
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    joined += rest;
    out.set_encoded_path(joined);
    out.set_scheme(plain ? "ws" : "wss");
    return out;
}

Bytes Rendezvous::hostProofMessage(std::string_view hostID, std::string_view nonce) {
    std::string text = "lumetra-host-v1|";
    text += hostID;
    text += '|';
    text += nonce;
    return toBytes(text);
}

Bytes Rendezvous::pairingProof(ByteView code, std::string_view hostID, ByteView phoneFingerprint) {
    std::string text = "lumetra-pair-v1|";
    text += hostID;
    text += '|';
    text += crypto::base64Encode(phoneFingerprint);
    auto mac = crypto::hmacSha256(code, asBytes(text));
    return {mac.begin(), mac.end()};
}

std::string Rendezvous::sessionRequestText(std::string_view hostID, std::int64_t timestamp, std::string_view nonce,
                                           std::string_view ufrag, std::string_view password,
                                           const std::vector<SignedCandidate>& candidates) {
    std::string text = "lumetra-connect-v1|";
    text += hostID;
    text += '|';
    text += std::to_string(timestamp);
    text += '|';
    text += nonce;
    text += '|';
    text += ufrag;
    text += '|';
    text += password;
    text += '|';
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) text += ',';
        text += candidates[i].type;
        text += ' ';
        text += candidates[i].address.description();
    }
    return text;
}

std::string RemoteHost::toJSON() const {
    nlohmann::ordered_json object;
    object["hostID"] = hostID;
    object["fingerprint"] = crypto::base64Encode(fingerprint);
    object["rendezvous"] = std::string(rendezvous.buffer());
    object["name"] = name;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<RemoteHost, std::string> RemoteHost::fromJSON(std::string_view text) {
    auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return fail(std::string("not a JSON object"));
    auto text_ = [&](const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    RemoteHost host;
    for (const char* key : {"hostID", "fingerprint", "rendezvous", "name"})
        if (!text_(key)) return fail("\"" + std::string(key) + "\" missing or not a string");
    host.hostID = *text_("hostID");
    auto fingerprint = crypto::base64Decode(*text_("fingerprint"));
    if (!fingerprint) return fail(std::string("\"fingerprint\" is not base64"));
    host.fingerprint = std::move(*fingerprint);
    auto rendezvous = urls::parse_uri(*text_("rendezvous"));
    if (!rendezvous) return fail(std::string("\"rendezvous\" is not an absolute URL"));
    host.rendezvous = urls::url(*rendezvous);
    host.name = *text_("name");
    return host;
}

std::vector<std::pair<std::string, std::string>> RemotePairingLink::queryItems() const {
    return {
        {"v", "2"},
        {"name", host.name},
        {"host", host.hostID},
        {"fp", base64URLEncodedString(host.fingerprint)},
        {"code", base64URLEncodedString(code)},
        {"rv", std::string(host.rendezvous.buffer())},
    };
}

std::optional<RemotePairingLink> RemotePairingLink::fromURL(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const urls::url_view& url = *parsed;
    if (url.scheme() != "lumetra" || !url.has_authority() || url.encoded_host() != "pair") return std::nullopt;

    std::map<std::string, std::string> items;
    // The query is split here rather than through url.params(): Boost.URL 1.81's params
    // iterator reads past the buffer on an empty query before a fragment ("pair?#=").
    // "+" is a plus sign here, not a space: the link is no form submission.
    auto decoded = [](std::string_view piece) -> std::optional<std::string> {
        auto pct = urls::make_pct_string_view(piece);
        if (!pct) return std::nullopt;
        return pct->decode(urls::encoding_opts(false));
    };
    std::string_view query = url.encoded_query();
    while (url.has_query() && !query.empty()) {
        auto end = query.find('&');
        std::string_view piece = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;  // a name without a value
        auto key = decoded(piece.substr(0, equals));
        auto value = decoded(piece.substr(equals + 1));
        if (!key || !value) return std::nullopt;
        items.emplace(std::move(*key), std::move(*value));  // the first of a repeated name counts
    }
    auto item = [&](const char* name) -> const std::string* {
        auto it = items.find(name);
        return it == items.end() ? nullptr : &it->second;
    };

    auto version = item("v");
    if (!version || *version != "2") return std::nullopt;
    auto hostID = item("host");
    if (!hostID || hostID->size() != 26) return std::nullopt;
    auto fpText = item("fp");
    if (!fpText) return std::nullopt;
    auto fingerprint = base64URLDecoded(*fpText);
    if (!fingerprint || fingerprint->size() != 32) return std::nullopt;
    if (Base32::encode(ByteView(*fingerprint).first(16)) != *hostID) return std::nullopt;
    auto codeText = item("code");
    if (!codeText) return std::nullopt;
    auto code = base64URLDecoded(*codeText);
    if (!code || code->size() != 32) return std::nullopt;
    auto rvText = item("rv");
    if (!rvText) return std::nullopt;
    auto rv = urls::parse_uri(*rvText);
    if (!rv || (rv->scheme() != "https" && rv->scheme() != "http")) return std::nullopt;
    if (!rv->has_authority() || rv->encoded_host().empty()) return std::nullopt;  // no service to reach
    auto name = item("name");

    RemotePairingLink link;
    link.host.hostID = *hostID;
    link.host.fingerprint = std::move(*fingerprint);
    link.host.rendezvous = urls::url(*rv);
    link.host.name = name ? *name : "电脑";
    link.code = std::move(*code);
    return link;
}

}  // namespace lumetra
