#pragma once
// Finds the test X server that a CTest fixture started and points DISPLAY at it.
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/ScreenMode.hpp"

namespace lumetra::test {

// Returns ":N", or "" when the fixture's server is not running (then the test should skip).
inline std::string useTestDisplay(const std::string& fixture) {
    std::ifstream in(std::string(LUMETRA_BINARY_DIR) + "/xservers/" + fixture + "/display");
    std::string display;
    if (!(in >> display)) return {};
    ::setenv("DISPLAY", display.c_str(), 1);
    return display;
}

}  // namespace lumetra::test
