#include "LumetraHost/App/Launch/AppDefaults.hpp"

#include <nlohmann/json.hpp>

#include "LumetraHost/Common/HostConfig.hpp"
#include "Platform/Files/Files.hpp"

namespace lumetra::appdefaults {

namespace {
nlohmann::json read(const std::filesystem::path& file) {
    auto data = files::readAll(file);
    if (!data.ok()) return nlohmann::json::object();
    auto json = nlohmann::json::parse(asString(data.value()), nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}
}  // namespace

std::filesystem::path fileURL() { return HostConfig::dataFolder() / "app-defaults.json"; }

bool launchAtLoginDisabled(const std::filesystem::path& file) {
    auto json = read(file);
    auto it = json.find("launchAtLoginDisabled");
    return it != json.end() && it->is_boolean() && it->get<bool>();
}

lumetra::Status<std::string> setLaunchAtLoginDisabled(bool disabled, const std::filesystem::path& file) {
    auto json = read(file);
    json["launchAtLoginDisabled"] = disabled;
    auto text = json.dump(2) + "\n";
    std::string reason;
    if (auto made = files::createFolders(file.parent_path()); !made.ok()) {
        reason = made.error().message();
    } else if (auto written = files::writeAtomically(file, asBytes(text), 0600); !written.ok()) {
        reason = written.error().message();
    } else {
        return {};
    }
    return fail("cannot save " + file.string() + ": " + reason);
}

}  // namespace lumetra::appdefaults
