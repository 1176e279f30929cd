#pragma once
// Desktop entry files as desktops read them: the quoting of Exec arguments and string values
// when writing one, and the keys of its [Desktop Entry] group when reading one back.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace lumetra::desktopentry {

// A string value: backslashes doubled, line breaks and tabs as \n, \t, \r.
std::string stringValue(std::string_view value);
// One argument of an Exec value, ready for the file: in double quotes with the double quote,
// backtick, dollar and backslash escaped, % doubled (it starts a field code), then the string
// escape on top.
std::string execArgument(std::string_view argument);
// The keys of the [Desktop Entry] group with their string escapes undone; localised keys
// (Name[de]) are left out. Empty when the file cannot be read or has no such group.
std::map<std::string, std::string> read(const std::filesystem::path& file);

}  // namespace lumetra::desktopentry
