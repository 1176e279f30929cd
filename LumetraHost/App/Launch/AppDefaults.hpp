#pragma once
// The app's own preferences beside host.json: app-defaults.json in the host data folder.
// Today only the start-at-login switch; absent or unreadable reads as the default.
#include <filesystem>

namespace lumetra::appdefaults {

// dataFolder / "app-defaults.json".
std::filesystem::path fileURL();
// true once the user turned start at login off.
bool launchAtLoginDisabled(const std::filesystem::path& file = fileURL());
void setLaunchAtLoginDisabled(bool disabled, const std::filesystem::path& file = fileURL());

}  // namespace lumetra::appdefaults
