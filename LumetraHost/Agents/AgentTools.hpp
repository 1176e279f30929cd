#pragma once
// The agents' command-line tools as the usage pollers run them: a fixed search path, a blocking
// runner with a deadline, and where the `claude` and `codex` executables are found. Everything
// here blocks its caller; run it off every component queue.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Bytes.hpp"

namespace lumetra {

// PATH of every child a usage poller starts; the rest of the host's environment passes unchanged.
inline constexpr const char* agentCommandSearchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The command's standard output when it started and exited with status 0; nothing otherwise.
// At the time-out its process group gets SIGTERM, and SIGKILL two seconds later.
std::optional<Bytes> runTool(const std::string& executable, const std::vector<std::string>& arguments,
                             std::chrono::duration<double> timeout);

// An existing regular file that this user may execute.
bool isExecutableFile(const std::filesystem::path& path);

// Version folder names, the numerically greatest first ("2.1.10" before "2.1.9").
void newestVersionsFirst(std::vector<std::string>& names);

std::optional<std::filesystem::path> claudeExecutable(const std::filesystem::path& home);
std::optional<std::filesystem::path> codexExecutable(const std::filesystem::path& home);

}  // namespace lumetra
