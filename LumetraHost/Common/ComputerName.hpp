#pragma once
// The computer's name as the user knows it: PRETTY_HOSTNAME from /etc/machine-info (what
// hostnamectl sets), else the host name. None when neither gives anything.
#include <optional>
#include <string>

namespace lumetra {

std::optional<std::string> computerName();

// The name to give when computerName() has none.
inline constexpr const char* fallbackComputerName = "电脑";

}  // namespace lumetra
