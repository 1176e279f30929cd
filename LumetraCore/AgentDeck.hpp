#pragma once
// What the phone's Live Activity shows of the coding agents on this computer: the deck. Its JSON
// form is the activity's content state, decoded by the phone with the same types, so the keys
// and value forms are an external format.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Date.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

enum class AgentKind : std::uint8_t { claude, codex };
enum class AgentPhase : std::uint8_t { running, waiting, idle };

// The JSON raw values: "claude", "codex"; "running", "waiting", "idle".
std::string_view rawValue(AgentKind kind);
std::string_view rawValue(AgentPhase phase);

// One watched agent session or thread.
struct AgentTask {
    std::string id;
    AgentKind agent = AgentKind::claude;
    std::string title;
    std::string project;
    AgentPhase phase = AgentPhase::idle;
    std::optional<std::string> detail;
    Date since;

    bool operator==(const AgentTask&) const = default;
};

// One usage-limit window of an agent.
struct UsageWindow {
    double percent = 0;  // share of the window used
    std::optional<Date> resetsAt;

    bool operator==(const UsageWindow&) const = default;
};

struct AgentUsage {
    std::optional<UsageWindow> session;  // the short window
    std::optional<UsageWindow> weekly;

    bool operator==(const AgentUsage&) const = default;
};

struct AgentDeckState {
    std::vector<AgentTask> tasks;  // in the order the monitor chose
    std::int64_t running = 0;
    std::int64_t waiting = 0;
    std::int64_t idle = 0;
    std::optional<AgentUsage> claude;
    std::optional<AgentUsage> codex;
    Date updatedAt;

    // No tasks, no counts, no usage.
    static AgentDeckState empty(Date updatedAt = Date::now());

    // Running or waiting tasks; idle ones alone are no work.
    bool hasWork() const { return running + waiting > 0; }
    // Equal but for `updatedAt`.
    bool sameContent(const AgentDeckState& other) const;
    // "id|phase" of each task joined with ",", then "#running/waiting": changes exactly when a
    // task's phase or those two counts change.
    std::string phaseSignature() const;

    bool operator==(const AgentDeckState&) const = default;

    // Every struct is an object keyed by its field names; absent optionals are left out; dates
    // are numbers of seconds since 2001-01-01 UTC.
    nlohmann::json toJSON() const;
    std::string jsonText() const;
    // Other keys are ignored and a missing or null optional is absent; a missing required key,
    // a value of the wrong type or an unknown kind or phase fails the whole state, with a text
    // saying where.
    static Result<AgentDeckState, std::string> fromJSON(const nlohmann::json& json);
    static Result<AgentDeckState, std::string> decode(ByteView json);
};

namespace AgentDeck {
// The most tasks a deck is meant to list (not enforced by the model).
inline constexpr int maxTasks = 6;
// The phone's Live Activity attributes type that push-to-start messages name.
inline constexpr std::string_view attributesTypeName = "AgentActivityAttributes";
}  // namespace AgentDeck

// In-memory hashes over every field in declaration order (an optional's presence before its
// value, an array's count before its elements), for unordered containers.
size_t hashValue(const AgentTask& task);
size_t hashValue(const UsageWindow& window);
size_t hashValue(const AgentUsage& usage);
size_t hashValue(const AgentDeckState& state);

}  // namespace lumetra

template <>
struct std::hash<lumetra::AgentTask> {
    size_t operator()(const lumetra::AgentTask& v) const { return lumetra::hashValue(v); }
};
template <>
struct std::hash<lumetra::UsageWindow> {
    size_t operator()(const lumetra::UsageWindow& v) const { return lumetra::hashValue(v); }
};
template <>
struct std::hash<lumetra::AgentUsage> {
    size_t operator()(const lumetra::AgentUsage& v) const { return lumetra::hashValue(v); }
};
template <>
struct std::hash<lumetra::AgentDeckState> {
    size_t operator()(const lumetra::AgentDeckState& v) const { return lumetra::hashValue(v); }
};
