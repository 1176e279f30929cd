#pragma once
// The app's own preferences beside host.json: app-defaults.json in the host data folder.
// Today only the start-at-login switch; absent or unreadable reads as the default.
#include <filesystem>
#include <string>

#include "LumetraCore/Result.hpp"

namespace lumetra::appdefaults {

// dataFolder / "app-defaults.json".
std::filesystem::path fileURL();
// true once the user turned start at login off.
bool launchAtLoginDisabled(const std::filesystem::path& file = fileURL());
// "cannot save <file>: <reason>" when the file could not be written (the folder read-only or
// full); the file then keeps what it held.
lumetra::Status<std::string> setLaunchAtLoginDisabled(bool disabled, const std::filesystem::path& file = fileURL());

}  // namespace lumetra::appdefaults
