#include "LumetraHost/Agents/CodexUsage.hpp"

#include <nlohmann/json.hpp>

#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Agents/AgentTools.hpp"
#include "Platform/Process/Process.hpp"

namespace lumetra {

using nlohmann::json;

namespace {

bool isIdTwo(const json& line) {
    auto id = line.find("id");
    if (id == line.end() || !id->is_number()) return false;
    if (id->is_number_integer()) return id->is_number_unsigned() ? id->get<uint64_t>() == 2 : id->get<int64_t>() == 2;
    return id->get<double>() == 2.0;
}

}  // namespace

CodexUsage::Settings CodexUsage::defaultSettings() {
    Settings s;
    s.findCodex = [] { return codexExecutable(homeDirectory()); };
    return s;
}

CodexUsage::CodexUsage(Settings settings, Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

std::optional<std::optional<AgentUsage>> CodexUsage::answerIn(std::string_view output) {
    size_t from = 0;
    for (size_t end = output.find('\n'); end != std::string_view::npos; from = end + 1, end = output.find('\n', from)) {
        json line = json::parse(output.substr(from, end - from), nullptr, false);
        if (!line.is_object() || !isIdTwo(line)) continue;
        auto result = line.find("result");
        if (result == line.end() || !result->is_object()) return std::optional<AgentUsage>();
        auto limits = result->find("rateLimits");
        if (limits == result->end() || !limits->is_object()) return std::optional<AgentUsage>();
        return usageFromRateLimits(*limits);
    }
    return std::nullopt;
}

std::optional<AgentUsage> CodexUsage::fetch(const Settings& settings) {
    auto codex = settings.findCodex ? settings.findCodex() : std::nullopt;
    if (!codex) return std::nullopt;
    ProcessOptions options;
    options.executable = codex->string();
    options.arguments = {"app-server"};
    options.environment = {{"PATH", agentCommandSearchPath}};
    options.discardStandardError = true;
    options.standardInput = Bytes(requestLines.begin(), requestLines.end());
    options.timeout = settings.watchdog;
    options.killGrace = settings.killGrace;
    options.maxOutputBytes = 4 * 1024 * 1024;
    // Lines already looked at are not parsed again as more output comes in.
    std::optional<std::optional<AgentUsage>> answer;
    size_t scanned = 0;
    options.outputComplete = [&](const Bytes& out) {
        std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
        size_t lastNewline = text.rfind('\n');
        if (lastNewline == std::string_view::npos || lastNewline + 1 <= scanned) return false;
        answer = answerIn(text.substr(scanned, lastNewline + 1 - scanned));
        scanned = lastNewline + 1;
        return answer.has_value();
    };
    auto outcome = runProcess(options);
    if (!outcome.ok() || !answer) return std::nullopt;
    return *answer;
}

std::optional<AgentUsage> CodexUsage::usageFromRateLimits(const json& rateLimits) {
    AgentUsage usage;
    for (const char* key : {"primary", "secondary"}) {
        auto window = rateLimits.find(key);
        if (window == rateLimits.end() || !window->is_object()) continue;
        auto used = window->find("usedPercent");
        if (used == window->end() || !used->is_number()) continue;
        UsageWindow w{used->get<double>(), std::nullopt};
        if (auto resets = window->find("resetsAt"); resets != window->end() && resets->is_number()) {
            w.resetsAt = dateFromUnixSeconds(resets->get<double>());
        }
        auto minutes = window->find("windowDurationMins");
        double length = minutes != window->end() && minutes->is_number() ? minutes->get<double>() : 0;
        (length > 0 && length <= 1440 ? usage.session : usage.weekly) = w;
    }
    if (!usage.session && !usage.weekly) return std::nullopt;
    return usage;
}

void CodexUsage::refresh(const std::shared_ptr<SerialQueue>& queue) {
    if (!gate_.begin(clock_.now())) return;
    fetchInBackground(
        queue, alive_, [settings = settings_] { return fetch(settings); },
        [this](std::optional<AgentUsage> result) { apply(std::move(result)); });
}

void CodexUsage::apply(std::optional<AgentUsage> result) {
    gate_.finish();
    if (result) usage_ = std::move(result);
}

}  // namespace lumetra
