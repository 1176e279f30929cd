#include "LumetraHost/Agents/AgentTools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/Process/Process.hpp"

namespace lumetra {

namespace fs = std::filesystem;

std::optional<Bytes> runTool(const std::string& executable, const std::vector<std::string>& arguments,
                             std::chrono::duration<double> timeout) {
    ProcessOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = {{"PATH", agentCommandSearchPath}};
    options.discardStandardError = true;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    options.killGrace = std::chrono::seconds(2);
    options.maxOutputBytes = 1024 * 1024;
    auto outcome = runProcess(options);
    if (!outcome.ok() || !outcome->exited || outcome->exitStatus != 0) return std::nullopt;
    return std::move(outcome->standardOutput);
}

bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Runs of digits compare by value, everything else by code unit.
int numericCompare(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            auto na = std::string_view(a).substr(i, ei - i), nb = std::string_view(b).substr(j, ej - j);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
            if (int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::optional<fs::path> firstExecutable(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        if (isExecutableFile(c)) return c;
    }
    return std::nullopt;
}

}  // namespace

void newestVersionsFirst(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return numericCompare(a, b) > 0; });
}

std::optional<fs::path> claudeExecutable(const fs::path& home) {
    fs::path base = home / "Library/Application Support/Claude/claude-code";
    auto versions = namesIn(base);
    newestVersionsFirst(versions);
    for (const auto& version : versions) {
        for (const auto& entry : namesIn(base / version)) {
            fs::path candidate = base / version / entry / "claude.app/Contents/MacOS/claude";
            if (isExecutableFile(candidate)) return candidate;
        }
    }
    // After the desktop app's copies and the usual places, where the installer puts it on Linux.
    return firstExecutable({home / ".local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude",
                            home / ".claude/local/claude", "/usr/bin/claude"});
}

std::optional<fs::path> codexExecutable(const fs::path& home) {
    return firstExecutable({"/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex",
                            "/opt/homebrew/bin/codex", "/usr/local/bin/codex", home / ".local/bin/codex",
                            "/usr/bin/codex"});
}

}  // namespace lumetra
