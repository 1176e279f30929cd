#include "LumetraRendezvous/ServiceSettings.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "LumetraCore/SettingsKeys.hpp"

namespace rendezvous {

namespace {

std::string readFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = bool(in);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// "127.0.0.1:8080", "[::1]:8080" or a bare port.
bool parseListen(const std::string& text, ServiceSettings& out) {
    std::string host = out.listenAddress, port = text;
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long value = std::stoul(port);
    if (value > 65535 || host.empty()) return false;
    out.listenAddress = host;
    out.listenPort = static_cast<std::uint16_t>(value);
    return true;
}

const std::vector<std::string_view> knownKeys = {
    "listen",     "tlsCertificate", "tlsKey",    "log",         "turnSecret",  "turnSecretFile",
    "turnRealm",  "turnHost",       "turnTTL",   "firstMessageTimeout",        "apnsKeyFile",
    "apnsKeyID",  "apnsTeamID",     "apnsConnectTo", "apnsCAFile", "apnsQueueLimit", "apnsHostLimit"};

void warnIfReadableByOthers(const std::string& path, ServiceSettings& out) {
    if (auto open = lumetra::settingskeys::secretReadableByOthers(path)) out.warnings.push_back(*open);
}

std::string applyFile(const std::string& path, ServiceSettings& out) {
    bool ok = false;
    std::string text = readFile(path, ok);
    if (!ok) return "cannot read the settings file " + path;
    auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return "the settings file " + path + " is not a JSON object";
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    lumetra::settingskeys::unknownKeys(path, keys, knownKeys, out.warnings);
    if (object.contains("turnSecret")) warnIfReadableByOthers(path, out);
    std::string notText;
    auto textOf = [&](const char* key, std::string& into) -> bool {
        auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_string()) {
            notText = key;
            return false;
        }
        into = it->get<std::string>();
        return true;
    };
    std::string listen, secretFile;
    if (!textOf("listen", listen) || !textOf("tlsCertificate", out.tlsCertificate) || !textOf("tlsKey", out.tlsKey) ||
        !textOf("log", out.logPath) || !textOf("turnSecret", out.hub.turn.secret) || !textOf("turnSecretFile", secretFile) ||
        !textOf("turnRealm", out.hub.turn.realm) || !textOf("turnHost", out.hub.turn.host) ||
        !textOf("apnsKeyFile", out.push.keyFile) || !textOf("apnsKeyID", out.push.keyID) ||
        !textOf("apnsTeamID", out.push.teamID) || !textOf("apnsConnectTo", out.push.connectTo) ||
        !textOf("apnsCAFile", out.push.caFile))
        return "\"" + notText + "\" in " + path + " is not a text";
    if (!listen.empty() && !parseListen(listen, out)) return "bad \"listen\" in " + path + ": " + listen;
    if (auto limit = object.find("firstMessageTimeout"); limit != object.end()) {
        if (!limit->is_number_integer() || limit->get<std::int64_t>() < 1 || limit->get<std::int64_t>() > 3600)
            return "\"firstMessageTimeout\" must be whole seconds from 1 to 3600";
        out.hub.firstMessageTime = std::chrono::seconds(limit->get<std::int64_t>());
    }
    for (auto [key, into] : {std::pair{"apnsQueueLimit", &out.push.queueLimit}, std::pair{"apnsHostLimit", &out.push.hostLimit}}) {
        auto limit = object.find(key);
        if (limit == object.end()) continue;
        if (!limit->is_number_integer() || limit->get<std::int64_t>() < 1 || limit->get<std::int64_t>() > 100000)
            return std::string("\"") + key + "\" must be a whole number from 1 to 100000";
        *into = limit->get<size_t>();
    }
    if (auto ttl = object.find("turnTTL"); ttl != object.end()) {
        if (!ttl->is_number_integer() || ttl->get<std::int64_t>() < 60) return "\"turnTTL\" must be whole seconds, at least 60";
        out.hub.turn.ttlSeconds = ttl->get<std::int64_t>();
    }
    if (!secretFile.empty()) {
        out.hub.turn.secret = readFile(secretFile, ok);
        if (!ok) return "cannot read the TURN secret file " + secretFile;
        warnIfReadableByOthers(secretFile, out);
        while (!out.hub.turn.secret.empty() && (out.hub.turn.secret.back() == '\n' || out.hub.turn.secret.back() == '\r'))
            out.hub.turn.secret.pop_back();
    }
    return "";
}

}  // namespace

const char* ServiceSettings::usage() {
    return "usage: lumetra-rendezvous [--config FILE] [--listen ADDRESS:PORT] [--tls-cert PEM --tls-key PEM]\n"
           "                          [--turn-secret-file FILE] [--turn-realm REALM] [--turn-host HOST:PORT]\n"
           "                          [--turn-ttl SECONDS] [--first-message-timeout SECONDS] [--log FILE]\n"
           "       lumetra-rendezvous --help | --version\n"
           "The settings file is a JSON object with the keys listen, tlsCertificate, tlsKey, turnSecret,\n"
           "turnSecretFile, turnRealm, turnHost, turnTTL, firstMessageTimeout and log; flags override it.\n"
           "apnsKeyFile, apnsKeyID and apnsTeamID (settings file only) let the push relay forward to the\n"
           "push service; apnsQueueLimit and apnsHostLimit bound the pushes held at once, in all and per host.\n"
           "The TURN secret is read from a file, never from the command line, where every user could see it.\n";
}

std::string ServiceSettings::parse(const std::vector<std::string>& args, ServiceSettings& out) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--config")
            if (auto error = applyFile(args[i + 1], out); !error.empty()) return error;
    static const std::set<std::string> withValue = {"--config",     "--listen",     "--tls-cert",
                                                    "--tls-key",    "--log",        "--turn-secret-file",
                                                    "--turn-realm", "--turn-host",  "--turn-ttl",
                                                    "--first-message-timeout"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") return "help";
        if (flag == "--version") return "version";
        if (!withValue.contains(flag)) return "unknown flag " + flag;
        if (i + 1 >= args.size()) return "missing value after " + flag;
        const std::string& value = args[++i];
        bool ok = true;
        if (flag == "--config") {
        } else if (flag == "--listen") {
            if (!parseListen(value, out)) return "bad --listen: " + value;
        } else if (flag == "--tls-cert") {
            out.tlsCertificate = value;
        } else if (flag == "--tls-key") {
            out.tlsKey = value;
        } else if (flag == "--log") {
            out.logPath = value;
        } else if (flag == "--turn-secret-file") {
            out.hub.turn.secret = readFile(value, ok);
            if (!ok) return "cannot read the TURN secret file " + value;
            warnIfReadableByOthers(value, out);
            while (!out.hub.turn.secret.empty() && (out.hub.turn.secret.back() == '\n' || out.hub.turn.secret.back() == '\r'))
                out.hub.turn.secret.pop_back();
        } else if (flag == "--turn-realm") {
            out.hub.turn.realm = value;
        } else if (flag == "--turn-host") {
            out.hub.turn.host = value;
        } else if (flag == "--turn-ttl") {
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoll(value) < 60)
                return "bad --turn-ttl: " + value;
            out.hub.turn.ttlSeconds = std::stoll(value);
        } else if (flag == "--first-message-timeout") {
            if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) < 1 || std::stoi(value) > 3600)
                return "bad --first-message-timeout: " + value;
            out.hub.firstMessageTime = std::chrono::seconds(std::stoi(value));
        }
    }
    if (out.tlsCertificate.empty() != out.tlsKey.empty()) return "--tls-cert and --tls-key go together";
    return "";
}

}  // namespace rendezvous
