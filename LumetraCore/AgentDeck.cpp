#include "LumetraCore/AgentDeck.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace lumetra {

using nlohmann::json;

std::string_view rawValue(AgentKind kind) { return kind == AgentKind::claude ? "claude" : "codex"; }

std::string_view rawValue(AgentPhase phase) {
    switch (phase) {
        case AgentPhase::running: return "running";
        case AgentPhase::waiting: return "waiting";
        case AgentPhase::idle: return "idle";
    }
    return "idle";
}

AgentDeckState AgentDeckState::empty(Date updatedAt) {
    AgentDeckState state;
    state.updatedAt = updatedAt;
    return state;
}

bool AgentDeckState::sameContent(const AgentDeckState& other) const {
    AgentDeckState a = *this, b = other;
    a.updatedAt = b.updatedAt = Date::distantPast();
    return a == b;
}

std::string AgentDeckState::phaseSignature() const {
    std::string signature;
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (i > 0) signature += ',';
        signature += tasks[i].id;
        signature += '|';
        signature += rawValue(tasks[i].phase);
    }
    return signature + "#" + std::to_string(running) + "/" + std::to_string(waiting);
}

namespace {

json windowJSON(const UsageWindow& window) {
    json object = {{"percent", window.percent}};
    if (window.resetsAt) object["resetsAt"] = window.resetsAt->timeIntervalSinceReferenceDate;
    return object;
}

json usageJSON(const AgentUsage& usage) {
    json object = json::object();
    if (usage.session) object["session"] = windowJSON(*usage.session);
    if (usage.weekly) object["weekly"] = windowJSON(*usage.weekly);
    return object;
}

json taskJSON(const AgentTask& task) {
    json object = {{"id", task.id},
                   {"agent", rawValue(task.agent)},
                   {"title", task.title},
                   {"project", task.project},
                   {"phase", rawValue(task.phase)},
                   {"since", task.since.timeIntervalSinceReferenceDate}};
    if (task.detail) object["detail"] = *task.detail;
    return object;
}

// Reads one object's fields, naming the place of the first failure ("tasks[1].phase").
class ObjectReader {
public:
    ObjectReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

    bool isObject() {
        if (object_.is_object()) return true;
        failWith(path_.empty() ? "the state" : path_, "is not an object");
        return false;
    }
    const std::optional<std::string>& error() const { return error_; }
    std::string pathOf(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

    // The value under `key`; none, with an error when `required`, if missing or null.
    const json* find(const char* key, bool required) {
        if (error_) return nullptr;
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            if (required) failWith(pathOf(key), "is missing");
            return nullptr;
        }
        return &*it;
    }

    std::string string(const char* key) { return optionalString(key, true).value_or(""); }
    std::optional<std::string> optionalString(const char* key, bool required = false) {
        const json* value = find(key, required);
        if (!value) return std::nullopt;
        if (!value->is_string()) return failWith(pathOf(key), "is not a string"), std::nullopt;
        return value->get<std::string>();
    }

    double number(const char* key) { return optionalNumber(key, true).value_or(0); }
    std::optional<double> optionalNumber(const char* key, bool required = false) {
        const json* value = find(key, required);
        if (!value) return std::nullopt;
        if (!value->is_number()) return failWith(pathOf(key), "is not a number"), std::nullopt;
        return value->get<double>();
    }

    // A whole number that fits 64 bits; 3.0 counts, 3.5 does not.
    std::int64_t integer(const char* key) {
        const json* value = find(key, true);
        if (!value) return 0;
        if (value->is_number_integer()) {
            if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
                return failWith(pathOf(key), "does not fit an integer"), 0;
            }
            return value->get<std::int64_t>();
        }
        if (value->is_number_float()) {
            double d = value->get<double>();
            if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
                return static_cast<std::int64_t>(d);
            }
        }
        return failWith(pathOf(key), "is not an integer"), 0;
    }

    template <class Enum, size_t N>
    Enum raw(const char* key, const Enum (&cases)[N]) {
        std::string text = string(key);
        if (error_) return cases[0];
        for (Enum c : cases) {
            if (rawValue(c) == text) return c;
        }
        failWith(pathOf(key), "has no case \"" + text + "\"");
        return cases[0];
    }

    void failWith(const std::string& where, const std::string& what) {
        if (!error_) error_ = where + " " + what;
    }

private:
    const json& object_;
    std::string path_;
    std::optional<std::string> error_;
};

// The reader of the object under `key`: none when it is absent, and also when it is no object,
// which sets `error`.
std::optional<ObjectReader> nested(ObjectReader& parent, const char* key, std::optional<std::string>& error) {
    const json* value = parent.find(key, false);
    if (!value) return std::nullopt;
    ObjectReader reader(*value, parent.pathOf(key));
    if (!reader.isObject()) return error = reader.error(), std::nullopt;
    return reader;
}

std::optional<UsageWindow> readWindow(ObjectReader& parent, const char* key, std::optional<std::string>& error) {
    auto reader = nested(parent, key, error);
    if (!reader) return std::nullopt;
    UsageWindow window;
    window.percent = reader->number("percent");
    if (auto resets = reader->optionalNumber("resetsAt")) window.resetsAt = Date{*resets};
    if (reader->error()) return error = reader->error(), std::nullopt;
    return window;
}

std::optional<AgentUsage> readUsage(ObjectReader& parent, const char* key, std::optional<std::string>& error) {
    auto reader = nested(parent, key, error);
    if (!reader) return std::nullopt;
    AgentUsage usage;
    usage.session = readWindow(*reader, "session", error);
    if (!error) usage.weekly = readWindow(*reader, "weekly", error);
    return usage;
}

}  // namespace

json AgentDeckState::toJSON() const {
    json taskArray = json::array();
    for (const auto& task : tasks) taskArray.push_back(taskJSON(task));
    json object = {{"tasks", std::move(taskArray)},
                   {"running", running},
                   {"waiting", waiting},
                   {"idle", idle},
                   {"updatedAt", updatedAt.timeIntervalSinceReferenceDate}};
    if (claude) object["claude"] = usageJSON(*claude);
    if (codex) object["codex"] = usageJSON(*codex);
    return object;
}

std::string AgentDeckState::jsonText() const { return toJSON().dump(); }

Result<AgentDeckState, std::string> AgentDeckState::fromJSON(const json& root) {
    static constexpr AgentKind kinds[] = {AgentKind::claude, AgentKind::codex};
    static constexpr AgentPhase phases[] = {AgentPhase::running, AgentPhase::waiting, AgentPhase::idle};

    ObjectReader reader(root, "");
    if (!reader.isObject()) return fail(*reader.error());
    AgentDeckState state;
    if (const json* tasks = reader.find("tasks", true)) {
        if (!tasks->is_array()) return fail(std::string("tasks is not an array"));
        for (size_t i = 0; i < tasks->size(); ++i) {
            ObjectReader task((*tasks)[i], "tasks[" + std::to_string(i) + "]");
            if (!task.isObject()) return fail(*task.error());
            AgentTask t;
            t.id = task.string("id");
            t.agent = task.raw("agent", kinds);
            t.title = task.string("title");
            t.project = task.string("project");
            t.phase = task.raw("phase", phases);
            t.detail = task.optionalString("detail");
            t.since = Date{task.number("since")};
            if (task.error()) return fail(*task.error());
            state.tasks.push_back(std::move(t));
        }
    }
    state.running = reader.integer("running");
    state.waiting = reader.integer("waiting");
    state.idle = reader.integer("idle");
    state.updatedAt = Date{reader.number("updatedAt")};
    if (reader.error()) return fail(*reader.error());
    std::optional<std::string> error;
    state.claude = readUsage(reader, "claude", error);
    if (!error) state.codex = readUsage(reader, "codex", error);
    if (error) return fail(*error);
    return state;
}

namespace {

// Boost's hash_combine step, on 64-bit values.
class Hasher {
public:
    template <class T>
    Hasher& add(const T& value) {
        seed_ ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ull + (seed_ << 6) + (seed_ >> 2);
        return *this;
    }
    Hasher& add(Date date) { return add(date.timeIntervalSinceReferenceDate); }
    Hasher& add(AgentKind kind) { return add(rawValue(kind)); }
    Hasher& add(AgentPhase phase) { return add(rawValue(phase)); }
    Hasher& add(const UsageWindow& window) { return add(hashValue(window)); }
    Hasher& add(const AgentUsage& usage) { return add(hashValue(usage)); }
    template <class T>
    Hasher& add(const std::optional<T>& value) {
        add(value.has_value());
        return value ? add(*value) : *this;
    }
    size_t value() const { return seed_; }

private:
    size_t seed_ = 0;
};

}  // namespace

size_t hashValue(const AgentTask& t) {
    return Hasher().add(t.id).add(t.agent).add(t.title).add(t.project).add(t.phase).add(t.detail).add(t.since).value();
}

size_t hashValue(const UsageWindow& w) { return Hasher().add(w.percent).add(w.resetsAt).value(); }

size_t hashValue(const AgentUsage& u) { return Hasher().add(u.session).add(u.weekly).value(); }

size_t hashValue(const AgentDeckState& s) {
    Hasher hasher;
    hasher.add(s.tasks.size());
    for (const auto& task : s.tasks) hasher.add(hashValue(task));
    return hasher.add(s.running).add(s.waiting).add(s.idle).add(s.claude).add(s.codex).add(s.updatedAt).value();
}

Result<AgentDeckState, std::string> AgentDeckState::decode(ByteView data) {
    json root = json::parse(data.begin(), data.end(), nullptr, false);
    if (root.is_discarded()) return fail(std::string("not valid JSON"));
    return fromJSON(root);
}

}  // namespace lumetra
