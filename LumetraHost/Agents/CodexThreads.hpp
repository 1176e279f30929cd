#pragma once
// Codex threads as deck tasks, and the usage limits Codex records in its rollouts. Codex keeps
// its threads in <home>/state_<n>.sqlite (read here read-only, one short query per snapshot)
// and each thread's events in a JSON Lines rollout file. Used on one queue only.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LumetraCore/AgentDeck.hpp"

namespace lumetra {

class CodexThreads {
public:
    struct Thread {
        std::string id, title, cwd, rolloutPath;
        Date updatedAt;
    };
    struct RolloutInfo {
        bool running = false;                    // the newest turn event is a start
        std::optional<Date> turnStarted;
        std::optional<std::string> lastTool;     // of the current turn
        std::optional<nlohmann::json> rateLimits;  // the newest recorded
    };
    using Log = std::function<void(const std::string&)>;
    // The running processes' executable names; runningProcessNames() unless a test hands its own.
    using ProcessNames = std::function<std::vector<std::string>()>;

    // $CODEX_HOME ("~" expanded) when set, else ~/.codex.
    static std::filesystem::path defaultRoot();

    // `log` gets the query-failure line (the connection log in the host).
    explicit CodexThreads(std::filesystem::path root = defaultRoot(), Log log = {}, ProcessNames processNames = {});

    // The shown threads, newest first; may replace usage().
    std::vector<AgentTask> tasks(double recentMinutes, Date now = Date::now());
    // The limits last read from a rollout; kept through snapshots without threads.
    const std::optional<AgentUsage>& usage() const { return usage_; }

    std::optional<std::filesystem::path> stateDatabaseURL() const;
    std::vector<Thread> recentThreads(int limit);
    RolloutInfo rolloutInfo(const std::filesystem::path& path, Date modified);

    static constexpr size_t tailBytes = 524288;
    static constexpr int threadLimit = 30;

private:
    std::filesystem::path root_;
    Log log_;
    ProcessNames processNames_;
    std::optional<AgentUsage> usage_;
    std::map<std::string, std::pair<Date, RolloutInfo>> rolloutCache_;
    bool loggedQueryError_ = false;
};

// The database URI: the path percent-encoded (so no name can add URI parameters), read-only.
std::string readOnlyDatabaseURI(const std::filesystem::path& path);
// "命令 · git status", "改文件", a tool name alone; nothing for calls not to be shown.
std::optional<std::string> codexToolDetail(const nlohmann::json& payload);
// A rollout's rate limits as deck usage; a window whose reset has passed reads 0 % with no reset.
std::optional<AgentUsage> codexUsageFromRolloutRateLimits(const nlohmann::json& rateLimits, Date now);
// The quoted run after `cmd:` and optional white space in a tool's free-form input.
std::optional<std::string> commandInInput(std::string_view input);

}  // namespace lumetra
