#pragma once
// Runs an outside program through the shell (xrandr, xclip, openssl, ...): its exit status and
// what it printed on standard output.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace lumetra::test {

struct CommandResult {
    int status = -1;  // the exit status; -1 when the shell could not run or did not exit normally
    std::string output;
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[65536];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Standard output exactly as printed.
inline std::string commandOutput(const std::string& command) { return runCommand(command).output; }

// Standard output without its final line breaks: for a name, a number or "ok".
inline std::string commandLine(const std::string& command) {
    std::string out = commandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace lumetra::test
