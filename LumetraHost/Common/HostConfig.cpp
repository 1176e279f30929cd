#include "LumetraHost/Common/HostConfig.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraCore/SettingsKeys.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

using nlohmann::json;

namespace {

const Logger& logger() {
    static const Logger log("config");
    return log;
}

struct DecodeError {
    std::string text;
};

// Absent and null keep the default; anything else must have the member's type.
const json* present(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void read(const json& object, const char* key, std::string& out) {
    if (const json* v = present(object, key)) {
        if (!v->is_string()) throw DecodeError{std::string(key) + " is not a string"};
        out = v->get<std::string>();
    }
}

void read(const json& object, const char* key, bool& out) {
    if (const json* v = present(object, key)) {
        if (!v->is_boolean()) throw DecodeError{std::string(key) + " is not true or false"};
        out = v->get<bool>();
    }
}

void read(const json& object, const char* key, double& out) {
    if (const json* v = present(object, key)) {
        if (!v->is_number()) throw DecodeError{std::string(key) + " is not a number"};
        out = v->get<double>();
    }
}

// An integer member takes any JSON number whose value is a whole number in [low, high]. The
// error names the range from `saidLow`, where values below it decode only to be replaced.
std::int64_t wholeNumber(const json& v, const char* key, std::int64_t low, std::int64_t high,
                         std::optional<std::int64_t> saidLow = std::nullopt) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(high)) return static_cast<std::int64_t>(n);
    } else if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= low && n <= high) return n;
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 as a double is exactly representable; everything below it fits.
        if (std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(low) && d < 9223372036854775808.0 &&
            d <= static_cast<double>(high))
            return static_cast<std::int64_t>(d);
    } else {
        throw DecodeError{std::string(key) + " is not a number"};
    }
    throw DecodeError{std::string(key) + " is not a whole number from " + std::to_string(saidLow.value_or(low)) +
                      " to " + std::to_string(high)};
}

void read(const json& object, const char* key, std::int64_t& out) {
    if (const json* v = present(object, key))
        out = wholeNumber(*v, key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// A port: 0 decodes, and clampedToLimits() replaces it with a warning.
void read(const json& object, const char* key, std::uint16_t& out) {
    if (const json* v = present(object, key)) out = static_cast<std::uint16_t>(wholeNumber(*v, key, 0, 65535, 1));
}

void read(const json& object, const char* key, std::vector<std::string>& out) {
    if (const json* v = present(object, key)) {
        if (!v->is_array()) throw DecodeError{std::string(key) + " is not an array"};
        std::vector<std::string> items;
        for (const auto& item : *v) {
            if (!item.is_string()) throw DecodeError{std::string(key) + " holds something that is not a string"};
            items.push_back(item.get<std::string>());
        }
        out = std::move(items);
    }
}

HostConfig::LiveActivity decodeLiveActivity(const json& object) {
    HostConfig::LiveActivity la;
    read(object, "apnsKeyPath", la.apnsKeyPath);
    read(object, "apnsKeyID", la.apnsKeyID);
    read(object, "apnsTeamID", la.apnsTeamID);
    read(object, "bundleID", la.bundleID);
    read(object, "sandbox", la.sandbox);
    read(object, "pollSeconds", la.pollSeconds);
    read(object, "idleEndMinutes", la.idleEndMinutes);
    read(object, "codexRecentMinutes", la.codexRecentMinutes);
    return la;
}

HostConfig decodeObject(const json& object) {
    if (!object.is_object()) throw DecodeError{"the settings are not a JSON object"};
    HostConfig c;
    read(object, "port", c.port);
    read(object, "allowedLoginNames", c.allowedLoginNames);
    read(object, "allowedNodeNames", c.allowedNodeNames);
    read(object, "bitrateMbps", c.bitrateMbps);
    read(object, "maxFrameRate", c.maxFrameRate);
    read(object, "preferHEVC", c.preferHEVC);
    read(object, "idleTimeoutMinutes", c.idleTimeoutMinutes);
    read(object, "requirePairing", c.requirePairing);
    read(object, "allowLoopbackForTesting", c.allowLoopbackForTesting);
    read(object, "rendezvous", c.rendezvous);
    read(object, "rendezvousURL", c.rendezvousURL);
    read(object, "reviewPairingCode", c.reviewPairingCode);
    read(object, "stunServer", c.stunServer);
    read(object, "turnServer", c.turnServer);
    if (const json* la = present(object, "liveActivity")) {
        if (!la->is_object()) throw DecodeError{"liveActivity is not an object"};
        c.liveActivity = decodeLiveActivity(*la);
    }
    return c;
}

// The names of an object's keys (views into it).
std::vector<std::string_view> keysOf(const json& object) {
    std::vector<std::string_view> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The keys of a decoded file that no setting reads, nested ones as "liveActivity.<key>". The
// file as this host writes it holds every key it reads, so that file is the list of known keys.
void warnAboutUnknownKeys(const json& object, const std::string& file, std::vector<HostConfig::Warning>& out) {
    static const json written = json::parse(HostConfig().encode());
    static const std::vector<std::string_view> known = keysOf(written);
    static const std::vector<std::string_view> knownLiveActivity = keysOf(written.at("liveActivity"));
    auto unknown = [&](const json& keys, const std::vector<std::string_view>& names, std::string_view within) {
        for (auto key : keysOf(keys)) {
            if (std::find(names.begin(), names.end(), key) != names.end()) continue;
            std::string panel = file + "：不认识的设置 \"" + std::string(within) + std::string(key) + "\"，已忽略";
            if (auto meant = settingskeys::closest(key, names))
                panel += "；是不是想写 \"" + std::string(within) + std::string(*meant) + "\"？";
            out.push_back({settingskeys::unknownKey(file, key, names, within), panel});
        }
    };
    unknown(object, known, "");
    auto la = object.find("liveActivity");
    if (la != object.end() && la->is_object()) unknown(*la, knownLiveActivity, "liveActivity.");
}

// Why the file was not used, for the panel: the read error's kind in Chinese, the system's text
// as it is.
std::string readErrorForPanel(const std::error_code& error, std::size_t limit) {
    if (error == std::errc::invalid_argument) return "不是普通文件";
    if (error == std::errc::file_too_large) return "大于 " + std::to_string(limit) + " 字节";
    return "读不了（" + error.message() + "）";
}

}  // namespace

std::filesystem::path HostConfig::dataFolder() { return files::configFolder(); }
std::filesystem::path HostConfig::fileURL() { return dataFolder() / "host.json"; }

Result<HostConfig, std::string> HostConfig::decode(std::string_view jsonText) {
    json parsed = json::parse(jsonText.begin(), jsonText.end(), nullptr, false);
    if (parsed.is_discarded()) return fail(std::string("not valid JSON"));
    try {
        return decodeObject(parsed);
    } catch (const DecodeError& e) {
        return fail(e.text);
    }
}

std::string HostConfig::encode() const {
    // nlohmann's default object is a std::map: keys come out sorted at every level.
    json la = {
        {"apnsKeyPath", liveActivity.apnsKeyPath}, {"apnsKeyID", liveActivity.apnsKeyID},
        {"apnsTeamID", liveActivity.apnsTeamID},   {"bundleID", liveActivity.bundleID},
        {"sandbox", liveActivity.sandbox},         {"pollSeconds", liveActivity.pollSeconds},
        {"idleEndMinutes", liveActivity.idleEndMinutes}, {"codexRecentMinutes", liveActivity.codexRecentMinutes},
    };
    json object = {
        {"port", port},
        {"allowedLoginNames", allowedLoginNames},
        {"allowedNodeNames", allowedNodeNames},
        {"bitrateMbps", bitrateMbps},
        {"maxFrameRate", maxFrameRate},
        {"preferHEVC", preferHEVC},
        {"idleTimeoutMinutes", idleTimeoutMinutes},
        {"requirePairing", requirePairing},
        {"allowLoopbackForTesting", allowLoopbackForTesting},
        {"rendezvous", rendezvous},
        {"rendezvousURL", rendezvousURL},
        {"reviewPairingCode", reviewPairingCode},
        {"stunServer", stunServer},
        {"turnServer", turnServer},
        {"liveActivity", la},
    };
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void HostConfig::save() const { (void)trySave(); }

Status<std::error_code> HostConfig::trySave() const {
    std::string text = encode();
    if (auto made = files::createFolders(dataFolder()); !made) return made;
    return files::writeAtomically(fileURL(), asBytes(text), 0600);
}

HostConfig HostConfig::load(std::vector<Warning>* warnings) {
    auto report = [warnings](Warning warning) {
        if (warnings) {
            warnings->push_back(std::move(warning));
        } else {
            logger().error(warning.text);
        }
    };
    auto path = fileURL();
    auto data = files::readAll(path, files::settingsReadLimit);
    if (!data && data.error() == std::errc::no_such_file_or_directory) {
        HostConfig defaults;
        std::error_code ignored;
        if (std::filesystem::is_symlink(path, ignored)) {
            // A dangling link may point where the user keeps the file; never replace it.
            report({path.string() + " is a link to a missing file; running on the default settings",
                    path.string() + " 是指向不存在的文件的链接，这次用默认设置运行"});
            return defaults;
        }
        if (auto saved = defaults.trySave(); !saved) {
            report({path.string() + " is missing and cannot be written (" + saved.error().message() +
                        "); running on the default settings",
                    path.string() + " 不存在，也写不进去（" + saved.error().message() + "），这次用默认设置运行"});
        }
        return defaults;
    }
    std::string why, panelWhy;
    if (!data) {
        why = files::describeReadError(data.error());
        panelWhy = readErrorForPanel(data.error(), files::settingsReadLimit);
    } else {
        auto decoded = decode(asString(*data));
        if (decoded) {
            std::vector<Warning> found;
            warnAboutUnknownKeys(json::parse(asString(*data)), path.string(), found);
            if (!decoded->reviewPairingCode.empty()) {
                if (auto mode = settingskeys::modeReadableByOthers(path)) {
                    found.push_back({*settingskeys::secretReadableByOthers(path),
                                     path.string() + " 里有审核配对码，别的用户也能读（权限 " + *mode +
                                         "）。改成只有自己能读：chmod 600 '" + path.string() + "'"});
                }
            }
            std::vector<Warning> changed;
            HostConfig clamped = decoded->clampedToLimits(&changed);
            for (const auto& change : changed)
                found.push_back({path.string() + ": " + change.text, path.string() + "：" + change.panelText});
            for (auto& warning : found) report(std::move(warning));
            return clamped;
        }
        why = "does not decode: " + decoded.error();
        panelWhy = "读不懂（" + decoded.error() + "）";
    }
    // Never overwritten: the user's other settings are in there.
    auto moved = files::moveAside(path, ".unreadable");
    if (moved) {
        report({path.string() + " " + why + "; moved it to " + moved->string() + " and running on the default settings",
                path.string() + " " + panelWhy + "，已改名为 " + moved->string() + "，这次用默认设置运行"});
    } else {
        report({path.string() + " " + why + "; running on the default settings (could not move it aside: " +
                    moved.error().message() + ")",
                path.string() + " " + panelWhy + "，这次用默认设置运行（没能把它移到一边：" + moved.error().message() + "）"});
    }
    return HostConfig();
}

HostConfig HostConfig::clampedToLimits(std::vector<Warning>* changes) const {
    HostConfig c = *this;
    auto note = [changes](const std::string& key, const std::string& value, const std::string& low,
                          const std::string& high, const std::string& used) {
        const std::string text = key + " " + value + " is out of range (" + low + " to " + high + "); using " + used;
        if (changes) {
            changes->push_back({text, key + " 的值 " + value + " 超出范围（" + low + " 到 " + high + "），改用 " + used});
        } else {
            logger().notice(text);
        }
    };
    if (!(c.bitrateMbps >= minBitrateMbps && c.bitrateMbps <= maxBitrateMbps)) {
        double clamped = std::isnan(c.bitrateMbps) ? HostConfig().bitrateMbps
                         : c.bitrateMbps < minBitrateMbps ? minBitrateMbps
                                                          : maxBitrateMbps;
        note("bitrateMbps", json(c.bitrateMbps).dump(), json(minBitrateMbps).dump(), json(maxBitrateMbps).dump(),
             json(clamped).dump());
        c.bitrateMbps = clamped;
    }
    if (c.maxFrameRate < minFrameRate || c.maxFrameRate > maxFrameRateLimit) {
        std::int64_t clamped = c.maxFrameRate < minFrameRate ? minFrameRate : maxFrameRateLimit;
        note("maxFrameRate", std::to_string(c.maxFrameRate), std::to_string(minFrameRate),
             std::to_string(maxFrameRateLimit), std::to_string(clamped));
        c.maxFrameRate = clamped;
    }
    if (c.port == 0) {
        // Port 0 would listen on a port the pairing link cannot name.
        note("port", "0", "1", "65535", std::to_string(HostConfig().port));
        c.port = HostConfig().port;
    }
    return c;
}

boost::urls::url HostConfig::rendezvousEndpoint() const {
    auto parsed = boost::urls::parse_uri(rendezvousURL);
    boost::urls::url chosen = parsed && parsed->has_scheme() ? boost::urls::url(*parsed) : Rendezvous::defaultURL();
    return Rendezvous::current(chosen);
}

std::optional<Bytes> HostConfig::reviewPairingSecret() const {
    auto bytes = base64URLDecoded(reviewPairingCode);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
}

}  // namespace lumetra

namespace lumetra {

std::optional<std::pair<std::string, std::uint16_t>> HostConfig::serverAddress(const std::string& text,
                                                                              std::uint16_t defaultPort) {
    if (text.empty()) return std::nullopt;
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::pair{text, defaultPort};
    auto host = text.substr(0, colon);
    auto portText = text.substr(colon + 1);
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    auto port = std::stoul(portText);
    if (port == 0 || port > 65535) return std::nullopt;
    return std::pair{host, static_cast<std::uint16_t>(port)};
}

}  // namespace lumetra
