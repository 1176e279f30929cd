// Any bytes as what the agents leave behind: a transcript, a rollout, an app server's answer, a
// usage reply, a date or a title. Each gives an answer or nothing, never a crash.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Agents/ClaudeSessions.hpp"
#include "LumetraHost/Agents/ClaudeUsage.hpp"
#include "LumetraHost/Agents/CodexThreads.hpp"
#include "LumetraHost/Agents/CodexUsage.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "lmagents-fuzz-XXXXXX").string();
        fs::path d = ::mkdtemp(pattern.data());
        fs::create_directories(d / "claude/projects/p");
        std::atexit([] { std::error_code ec; fs::remove_all(folder(), ec); });
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)lumetra::parseISO8601Date(text);
    (void)lumetra::clippedText(text, 28);
    (void)lumetra::commandInInput(text);
    (void)lumetra::CodexUsage::answerIn(text);

    json j = json::parse(text, nullptr, false);
    if (!j.is_discarded()) {
        (void)lumetra::codexToolDetail(j);
        (void)lumetra::claudeToolDetail("Bash", j);
        (void)lumetra::ClaudeUsage::usageFromJSON(j);
        (void)lumetra::codexUsageFromRolloutRateLimits(j, lumetra::Date{0});
        if (j.is_object()) (void)lumetra::CodexUsage::usageFromRateLimits(j);
    }

    // The same bytes as a transcript and as a rollout, walked from their tails.
    fs::path file = folder() / "claude/projects/p/s.jsonl";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
    lumetra::ClaudeSessions sessions(folder() / "claude");
    (void)sessions.transcriptInfo("s");
    lumetra::CodexThreads threads(folder(), [](const std::string&) {});
    auto info = threads.rolloutInfo(file, lumetra::Date{1});
    if (info.rateLimits) (void)lumetra::codexUsageFromRolloutRateLimits(*info.rateLimits, lumetra::Date{0});
    return 0;
}
