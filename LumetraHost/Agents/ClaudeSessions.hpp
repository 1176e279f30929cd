#pragma once
// Claude Code sessions as deck tasks. Each running Claude Code process keeps a JSON file in
// <root>/sessions; each session's transcript is <root>/projects/<folder>/<session id>.jsonl.
// Only the keys named here are relied on. Used on one queue only (the Live Activity
// service's); the caches only save work and grow with the sessions seen.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "LumetraCore/AgentDeck.hpp"

namespace lumetra {

class ClaudeSessions {
public:
    struct TranscriptInfo {
        std::optional<std::string> title;     // the custom title, else the last prompt
        std::optional<std::string> lastTool;  // the newest assistant entry's last tool call

        bool operator==(const TranscriptInfo&) const = default;
    };

    // $CLAUDE_CONFIG_DIR ("~" expanded) when set, else ~/.claude.
    static std::filesystem::path defaultRoot();

    explicit ClaudeSessions(std::filesystem::path root = defaultRoot()) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // The live sessions' tasks, in the order the sessions folder lists its files.
    std::vector<AgentTask> tasks(Date now = Date::now());

    std::optional<std::filesystem::path> transcriptURL(const std::string& sessionID);
    TranscriptInfo transcriptInfo(const std::string& sessionID);

    // The transcript tail read per changed transcript.
    static constexpr size_t tailBytes = 524288;

private:
    std::filesystem::path root_;
    std::map<std::string, std::filesystem::path> transcriptPaths_;
    std::map<std::string, std::pair<Date, TranscriptInfo>> transcriptCache_;
};

// A session id that can name a file in a projects folder and nothing else.
bool isSafeSessionID(const std::string& id);
// The value of `key` when it is a text that is not empty once trimmed, trimmed.
std::optional<std::string> trimmedString(const nlohmann::json& object, const char* key);
// "Read · notes.txt", "Bash · run the tests", a bare label for tools without an argument.
std::string claudeToolDetail(const std::string& name, const nlohmann::json& input);
// The detail of a waiting session from its "waitingFor" value.
std::string waitingText(const std::string& waitingFor);

}  // namespace lumetra
