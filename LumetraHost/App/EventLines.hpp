#pragma once
// For a host without a menu: the server's events as lines for the terminal.
#include <string>

#include "LumetraHost/Server/ServerEvent.hpp"

namespace lumetra {

// One line, without its "\n". A phone's name, a reason and a service's answer are outside text:
// their control characters are escaped, so none of them can start a line of its own.
std::string eventLine(const ServerEvent& event);

}  // namespace lumetra
