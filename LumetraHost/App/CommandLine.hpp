#pragma once
// The host programs' arguments. They take none: --help (or -h) prints the usage and --version
// the version on standard output, and the program ends at once with 0, having written no file;
// anything else prints an error and the usage on standard error and ends with 2.
#include <optional>
#include <string_view>

namespace lumetra::commandline {

inline constexpr int usageError = 2;

struct Program {
    std::string_view name;     // "lumetra-host"
    std::string_view about;    // what it does, ends in "\n"
    std::string_view version;  // "1.0.0 (1)"
};

// The exit status the arguments ask for; none: run the program.
std::optional<int> exitStatusFor(int argc, const char* const* argv, const Program& program);

// What both programs read from the environment and where they keep their files, for the usage.
extern const std::string_view hostEnvironment;

}  // namespace lumetra::commandline
