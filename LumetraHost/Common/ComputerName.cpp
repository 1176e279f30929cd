#include "LumetraHost/Common/ComputerName.hpp"

#include <unistd.h>

#include <fstream>

namespace lumetra {

namespace {
// The value of KEY=VALUE in an os-release style file, with simple quoting removed.
std::optional<std::string> machineInfoValue(const char* path, std::string_view key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> computerName() {
    if (auto pretty = machineInfoValue("/etc/machine-info", "PRETTY_HOSTNAME")) return pretty;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return std::string(name);
    return std::nullopt;
}

}  // namespace lumetra
