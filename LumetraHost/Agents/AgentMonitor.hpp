#pragma once
// The deck the Live Activity shows: the Claude Code sessions and Codex threads on this
// computer, waiting ones first, then running, then idle, newest first inside each group, cut
// to AgentDeck::maxTasks with counts over all of them, and both agents' usage limits.
//
// Threading: a monitor belongs to one serial queue (the Live Activity service's). Call
// everything on it: snapshot() blocks it while files, the Codex database and /proc are read
// (milliseconds); refreshUsage() only starts the pollers' background fetches, whose results
// come back to that queue. Or let startPolling() do both on a timer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumetraCore/AgentDeck.hpp"
#include "LumetraHost/Agents/ClaudeSessions.hpp"
#include "LumetraHost/Agents/ClaudeUsage.hpp"
#include "LumetraHost/Agents/CodexThreads.hpp"
#include "LumetraHost/Agents/CodexUsage.hpp"

namespace lumetra {

class AgentMonitor {
public:
    struct Settings {
        std::filesystem::path claudeRoot = ClaudeSessions::defaultRoot();
        std::filesystem::path codexRoot = CodexThreads::defaultRoot();
        ClaudeUsage::Settings claudeUsage = ClaudeUsage::defaultSettings(claudeRoot);
        CodexUsage::Settings codexUsage = CodexUsage::defaultSettings();
        CodexThreads::Log log;  // the Codex watcher's log lines (the connection log in the host); dropped when empty
    };

    // The folders from CLAUDE_CONFIG_DIR and CODEX_HOME, read now.
    AgentMonitor() : AgentMonitor(Settings{}) {}
    explicit AgentMonitor(Settings settings, Clock& clock = Clock::system());

    // Minutes since its last update within which an idle Codex thread is still shown.
    double codexRecentMinutes = 30;

    // The deck now. Never fails: what cannot be read gives no tasks.
    AgentDeckState snapshot();
    // Lets each usage poller start a fetch when one is due; `queue` must be the monitor's.
    void refreshUsage(const std::shared_ptr<SerialQueue>& queue);

    // Every `interval` on `queue` (the first at once): refreshUsage, then snapshot, handed to
    // `onSnapshot` on the queue. Polling stops when the returned timer goes; drop it before
    // the monitor.
    std::unique_ptr<RepeatingTimer> startPolling(const std::shared_ptr<SerialQueue>& queue,
                                                 std::chrono::milliseconds interval,
                                                 std::function<void(const AgentDeckState&)> onSnapshot);

    ClaudeSessions& claude() { return claude_; }
    CodexThreads& codex() { return codex_; }
    ClaudeUsage& claudeUsage() { return claudeUsage_; }
    CodexUsage& codexUsage() { return codexUsage_; }

    // The sort, count, cut and usage steps over gathered tasks.
    static AgentDeckState deck(std::vector<AgentTask> tasks, std::optional<AgentUsage> claude,
                               std::optional<AgentUsage> codex, Date now);

private:
    Clock& clock_;
    ClaudeSessions claude_;
    CodexThreads codex_;
    ClaudeUsage claudeUsage_;
    CodexUsage codexUsage_;
};

}  // namespace lumetra
