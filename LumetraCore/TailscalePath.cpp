#include "LumetraCore/TailscalePath.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace lumetra::TailscalePath {

namespace {

using nlohmann::json;

bool holdsAddress(const json& peer, std::string_view address) {
    auto ips = peer.find("TailscaleIPs");
    if (ips == peer.end() || !ips->is_array()) return false;
    if (!std::all_of(ips->begin(), ips->end(), [](const json& ip) { return ip.is_string(); })) return false;
    return std::any_of(ips->begin(), ips->end(),
                       [&](const json& ip) { return ip.get_ref<const std::string&>() == address; });
}

// The string under `key` when it is a non-empty string; a value of another type counts as missing.
const std::string* nonEmptyString(const json& peer, const char* key) {
    auto it = peer.find(key);
    if (it == peer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> describe(ByteView statusJSON, std::string_view peerAddress) {
    json root = json::parse(statusJSON.begin(), statusJSON.end(), nullptr, false);
    if (!root.is_object() || root.empty()) return std::nullopt;
    auto peers = root.find("Peer");
    if (peers == root.end() || !peers->is_object()) return std::nullopt;
    if (!std::all_of(peers->begin(), peers->end(), [](const json& peer) { return peer.is_object(); })) {
        return std::nullopt;
    }
    for (const json& peer : *peers) {
        if (peer.empty() || !holdsAddress(peer, peerAddress)) continue;
        if (auto cur = nonEmptyString(peer, "CurAddr")) return "直连 " + *cur;
        if (auto relay = nonEmptyString(peer, "PeerRelay")) return "Peer Relay " + *relay;
        if (auto derp = nonEmptyString(peer, "Relay")) return "中继 DERP-" + *derp;
        return std::string("路径未知");
    }
    return std::nullopt;
}

}  // namespace lumetra::TailscalePath
