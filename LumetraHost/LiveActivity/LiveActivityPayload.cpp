// The ActivityKit payloads of the pushes and the start's alert text.
#include <cmath>
#include <nlohmann/json.hpp>

#include "LumetraHost/LiveActivity/LiveActivityService.hpp"

namespace lumetra {

nlohmann::json LiveActivityService::makePayload(Event event, const std::string& channelID) const {
    AgentDeckState copy = state_;
    copy.updatedAt = now();
    nlohmann::json contentState = nlohmann::json::object();
    auto encoded = nlohmann::json::parse(copy.jsonText(), nullptr, false);
    if (encoded.is_object()) contentState = std::move(encoded);
    auto seconds = static_cast<std::int64_t>(
        std::floor(now().timeIntervalSinceReferenceDate + Date::unixSecondsAtReferenceDate));
    nlohmann::json aps = {{"timestamp", seconds}, {"content-state", contentState}};
    switch (event) {
    case Event::start:
        aps["event"] = "start";
        aps["stale-date"] = seconds + static_cast<std::int64_t>(staleAfter);
        aps["attributes-type"] = std::string(AgentDeck::attributesTypeName);
        aps["attributes"] = {{"macName", macName_}};
        aps["input-push-channel"] = channelID;
        aps["alert"] = {{"title", macName_}, {"body", alertBody(state_)}};
        break;
    case Event::update:
        aps["event"] = "update";
        aps["stale-date"] = seconds + static_cast<std::int64_t>(staleAfter);
        break;
    case Event::end:
        aps["event"] = "end";
        aps["dismissal-date"] = seconds;
        break;
    }
    return {{"aps", aps}};
}

std::string LiveActivityService::alertBody(const AgentDeckState& state) {
    std::vector<std::string> parts;
    if (state.running >= 1) parts.push_back(std::to_string(state.running) + " 个任务在跑");
    if (state.waiting >= 1) parts.push_back(std::to_string(state.waiting) + " 个在等你");
    if (parts.empty()) return "Claude / Codex 状态";
    std::string body = parts.front();
    // The separator between two counts.
    for (size_t i = 1; i < parts.size(); ++i) body += "，" + parts[i];
    return body;
}

}  // namespace lumetra
