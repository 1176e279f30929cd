#include "LumetraNet/Rendezvous/Rendezvous.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "LumetraCore/Base64URL.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace lumetra {

namespace urls = boost::urls;

const urls::url& Rendezvous::defaultURL() {
    static const urls::url url = urls::parse_uri("https://rendezvous.lumetra.app").value();
    return url;
}

urls::url Rendezvous::current(const urls::url& url) {
    if (url.has_authority() && url.host() == formerHost) return defaultURL();
    return url;
}

urls::url Rendezvous::webSocketURL(const urls::url& base, std::string_view path) {
    urls::url out = current(base);
    bool plain = out.has_scheme() && out.scheme_id() == urls::scheme::http;
    std::string joined(out.encoded_path());
    if (joined.empty() || joined.back() != '/') joined += '/';
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    joined += rest;
    out.set_path(joined);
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

std::string RemoteHost::toJSON() const {
    nlohmann::ordered_json object;
    object["hostID"] = hostID;
    object["fingerprint"] = crypto::base64Encode(fingerprint);
    object["rendezvous"] = std::string(rendezvous.buffer());
    object["name"] = name;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> RemotePairingLink::queryItems() const {
    return {
        {"v", "2"},
        {"name", name},
        {"host", hostID},
        {"fp", base64URLEncodedString(fingerprint)},
        {"code", base64URLEncodedString(code)},
        {"rv", std::string(rendezvous.buffer())},
    };
}

}  // namespace lumetra
