#pragma once
// The usage limits of the Claude subscription that Claude Code is logged in with: the five-hour
// and the seven-day window, from the OAuth usage endpoint, with the token Claude Code keeps in
// <Claude root>/.credentials.json (or the Secret Service). The token lives only in memory for
// one fetch: it is never logged, shown or stored. State belongs to the queue that calls
// refresh(); a fetch blocks a thread of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "LumetraCore/AgentDeck.hpp"
#include "LumetraHost/Agents/UsagePolling.hpp"
#include "Platform/Http/Http.hpp"

namespace lumetra {

class ClaudeUsage {
public:
    static constexpr const char* usageURL = "https://api.anthropic.com/api/oauth/usage";

    struct Settings {
        std::filesystem::path credentialsFile;
        std::string secretTool = "/usr/bin/secret-tool";
        std::function<std::optional<std::filesystem::path>()> findClaude;
        // Tests only: their own endpoint and CA.
        std::string endpoint = usageURL;
        std::optional<std::filesystem::path> caFile;
        std::optional<std::string> connectAddress;
        std::chrono::milliseconds requestTimeout{15000};
    };
    // Credentials of the Claude root the monitor watches, claude where the finder finds it.
    static Settings defaultSettings(const std::filesystem::path& claudeRoot);

    struct Credentials {
        std::string token;
        std::optional<Date> expiresAt;
    };
    struct Problem {
        std::string text;
        bool operator==(const Problem&) const = default;
    };
    using Result = std::variant<AgentUsage, Problem>;

    explicit ClaudeUsage(Settings settings, Clock& clock = Clock::system());

    // On the caller's queue: starts a fetch when none runs and the last began 180 s ago or more.
    void refresh(const std::shared_ptr<SerialQueue>& queue);
    const std::optional<AgentUsage>& usage() const { return usage_; }
    // The failure text for the status line; cleared by a success.
    const std::optional<std::string>& note() const { return note_; }
    bool inFlight() const { return gate_.inFlight; }

    // The steps, blocking where they say so. `clock` is read when the fetch starts and again
    // after a renewal, which may take as long as the claude command's 20 s.
    static Result fetch(const Settings& settings, HttpClient& client, const Clock& clock);
    static std::optional<Credentials> readCredentials(const Settings& settings);
    static Result handleReply(const HttpOutcome& outcome);
    static std::optional<AgentUsage> usageFromJSON(const nlohmann::json& body);
    void apply(Result result);

private:
    Settings settings_;
    Clock& clock_;
    UsagePollGate gate_{std::chrono::seconds(180)};
    std::optional<AgentUsage> usage_;
    std::optional<std::string> note_;
    std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumetra
