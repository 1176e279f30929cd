#pragma once
// Runs an outside program through the shell (xrandr, xclip, ...) and returns its standard output.
#include <cstdio>
#include <string>

namespace lumetra::test {

inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[65536];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    return out;
}

}  // namespace lumetra::test
