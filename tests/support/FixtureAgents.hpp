#pragma once
// Fixture agents for the Live Activity tests and bench: Claude Code session files under a root
// of their own, each naming a live sleeping child, rewritten atomically to change phase.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/TestHttps.hpp"

namespace lumetra::test {

// Claude Code sessions as the monitor reads them: one JSON file per live process.
class FixtureAgents {
public:
    explicit FixtureAgents(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "claude" / "sessions");
        std::filesystem::create_directories(root_ / "codex");
    }
    ~FixtureAgents() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // `phase`: "busy", "idle" or "waiting".
    void session(int n, const std::string& phase) {
        while (pids_.size() < static_cast<size_t>(n)) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            pids_.push_back(pid);
        }
        nlohmann::json s = {{"pid", pids_[n - 1]}, {"sessionId", "s" + std::to_string(n)}, {"cwd", "/work/project" + std::to_string(n)},
                  {"name", "task " + std::to_string(n)}, {"status", phase == "busy" ? "busy" : "idle"}};
        if (phase == "waiting") s["waitingFor"] = "permission";
        auto file = root_ / "claude" / "sessions" / (std::to_string(n) + ".json");
        writeText(file.string() + ".tmp", s.dump());
        std::filesystem::rename(file.string() + ".tmp", file);
    }
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"CLAUDE_CONFIG_DIR", (root_ / "claude").string()}, {"CODEX_HOME", (root_ / "codex").string()},
                {"HOME", root_.string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }

private:
    std::filesystem::path root_;
    std::vector<pid_t> pids_;
};

}  // namespace lumetra::test
