#pragma once
// The usage limits of the account Codex is logged in with, asked of Codex itself: `codex
// app-server` gets three JSON-RPC lines on its standard input and answers the rate-limit request
// (id 2) on its standard output; the child is stopped once that answer is in, or by a 15 s
// watchdog (SIGTERM, SIGKILL after a grace). A failed fetch changes nothing. State belongs to
// the queue that calls refresh(); a fetch blocks a thread of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "LumetraCore/AgentDeck.hpp"
#include "LumetraHost/Agents/UsagePolling.hpp"

namespace lumetra {

class CodexUsage {
public:
    struct Settings {
        std::function<std::optional<std::filesystem::path>()> findCodex;
        std::chrono::milliseconds watchdog{15000};
        std::chrono::milliseconds killGrace{2000};
    };
    // codex where the finder finds it.
    static Settings defaultSettings();

    // initialize, initialized, account/rateLimits/read: compact JSON, one line each.
    static constexpr std::string_view requestLines =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":"
        "{\"name\":\"lumetra-host\",\"version\":\"0.1\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"account/rateLimits/read\",\"params\":"
        "{\"excludeResetCreditDetails\":true}}\n";

    explicit CodexUsage(Settings settings, Clock& clock = Clock::system());

    // On the caller's queue: starts a fetch when none runs and the last began 300 s ago or more.
    void refresh(const std::shared_ptr<SerialQueue>& queue);
    const std::optional<AgentUsage>& usage() const { return usage_; }
    bool inFlight() const { return gate_.inFlight; }

    // Blocking: one app server run.
    static std::optional<AgentUsage> fetch(const Settings& settings);
    // The answer once a complete line with id 2 is in `output`: engaged with the usage or with
    // nothing; unengaged while no such line has arrived.
    static std::optional<std::optional<AgentUsage>> answerIn(std::string_view output);
    static std::optional<AgentUsage> usageFromRateLimits(const nlohmann::json& rateLimits);
    void apply(std::optional<AgentUsage> result);

private:
    Settings settings_;
    Clock& clock_;
    UsagePollGate gate_{std::chrono::seconds(300)};
    std::optional<AgentUsage> usage_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumetra
