#include "LumetraHost/Agents/CodexThreads.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "LumetraCore/Utf8.hpp"
#include "LumetraHost/Agents/AgentFiles.hpp"

namespace lumetra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kQuery =
    "SELECT id, COALESCE(NULLIF(name, ''), NULLIF(title, ''), first_user_message, ''), COALESCE(cwd, ''),\n"
    "       COALESCE(rollout_path, ''), updated_at_ms\n"
    "FROM threads WHERE archived = 0 AND rollout_path IS NOT NULL\n"
    "ORDER BY updated_at_ms DESC LIMIT ?";

constexpr std::array<const char*, 3> kTurnEvents{"task_started", "task_complete", "turn_aborted"};
constexpr std::array<std::string_view, 3> kQuotedTurnEvents{"\"task_started\"", "\"task_complete\"", "\"turn_aborted\""};
constexpr std::array<const char*, 3> kIgnoredCalls{"write_stdin", "wait", "update_plan"};
constexpr std::array<const char*, 4> kShellTools{"exec_command", "shell", "exec", "local_shell"};

template <size_t N>
bool contains(const std::array<const char*, N>& set, const std::string& name) {
    return std::any_of(set.begin(), set.end(), [&](const char* s) { return name == s; });
}

const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

json parseObject(std::string_view line) {
    json j = json::parse(line, nullptr, false);
    return j.is_object() ? j : json();
}

std::string text(const unsigned char* s) { return s ? utf8::repaired(reinterpret_cast<const char*>(s)) : ""; }

struct Database {
    sqlite3* db = nullptr;
    ~Database() { sqlite3_close(db); }
};

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

fs::path CodexThreads::defaultRoot() {
    return folderFromEnvironment("CODEX_HOME").value_or(homeDirectory() / ".codex");
}

CodexThreads::CodexThreads(fs::path root, Log log, ProcessNames processNames)
    : root_(std::move(root)), log_(std::move(log)), processNames_(std::move(processNames)) {
    if (!log_) log_ = [](const std::string&) {};  // no log given: lines go nowhere
    if (!processNames_) processNames_ = runningProcessNames;
}

std::string readOnlyDatabaseURI(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : fs::absolute(path).string()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?mode=ro";
}

std::optional<fs::path> CodexThreads::stateDatabaseURL() const {
    std::error_code ec;
    std::optional<std::string> best;
    long long bestNumber = 0;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with("state_") || !name.ends_with(".sqlite") || name.size() < 13) continue;
        std::string_view digits(name.data() + 6, name.size() - 13);
        long long number = 0;
        auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (err != std::errc() || ptr != digits.data() + digits.size()) number = 0;
        if (!best || number > bestNumber) {
            best = name;
            bestNumber = number;
        }
    }
    if (!best) return std::nullopt;
    return root_ / *best;
}

std::vector<CodexThreads::Thread> CodexThreads::recentThreads(int limit) {
    std::vector<Thread> rows;
    auto path = stateDatabaseURL();
    if (!path) return rows;
    Database db;
    if (sqlite3_open_v2(readOnlyDatabaseURI(*path).c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        return rows;
    }
    sqlite3_busy_timeout(db.db, 250);
    Statement st;
    if (sqlite3_prepare_v2(db.db, kQuery, -1, &st.stmt, nullptr) != SQLITE_OK) {
        if (!loggedQueryError_) {
            loggedQueryError_ = true;
            log_(std::string("live activity: Codex database query failed (") + sqlite3_errmsg(db.db) + ")");
        }
        return rows;
    }
    sqlite3_bind_int(st.stmt, 1, limit);
    while (sqlite3_step(st.stmt) == SQLITE_ROW) {
        Thread t;
        t.id = text(sqlite3_column_text(st.stmt, 0));
        t.title = text(sqlite3_column_text(st.stmt, 1));
        t.cwd = text(sqlite3_column_text(st.stmt, 2));
        t.rolloutPath = text(sqlite3_column_text(st.stmt, 3));
        t.updatedAt = dateFromUnixSeconds(static_cast<double>(sqlite3_column_int64(st.stmt, 4)) / 1000.0);
        rows.push_back(std::move(t));
    }
    return rows;
}

std::optional<std::string> commandInInput(std::string_view input) {
    for (size_t at = input.find("cmd:"); at != std::string_view::npos; at = input.find("cmd:", at + 1)) {
        size_t i = at + 4;
        while (i < input.size() && isSpace(input[i])) ++i;
        if (i >= input.size() || input[i] != '"') continue;
        size_t close = input.find('"', i + 1);
        if (close == std::string_view::npos || close == i + 1) continue;
        return std::string(input.substr(i + 1, close - i - 1));
    }
    return std::nullopt;
}

std::optional<std::string> codexToolDetail(const json& payload) {
    const json& type = member(payload, "type");
    if (type != "function_call" && type != "custom_tool_call") return std::nullopt;
    const json& nameValue = member(payload, "name");
    if (!nameValue.is_string()) return std::nullopt;
    std::string name = nameValue.get<std::string>();
    if (contains(kIgnoredCalls, name)) return std::nullopt;
    if (name == "apply_patch") return "改文件";

    std::optional<std::string> argument;
    const json& arguments = member(payload, "arguments");
    json args = arguments.is_string() ? parseObject(arguments.get<std::string>()) : json();
    if (args.is_object()) {
        const json& cmd = member(args, "cmd");
        const json& command = member(args, "command");
        bool listOfTexts = command.is_array() &&
                           std::all_of(command.begin(), command.end(), [](const json& j) { return j.is_string(); });
        if (cmd.is_string()) {
            argument = cmd.get<std::string>();
        } else if (listOfTexts) {
            std::vector<std::string> items = command.get<std::vector<std::string>>();
            if (items.size() >= 3 && items[1].starts_with("-")) {
                argument = items.back();
            } else {
                std::string joined;
                for (size_t i = 0; i < items.size(); ++i) joined += (i ? " " : "") + items[i];
                argument = joined;
            }
        } else if (command.is_string()) {
            argument = command.get<std::string>();
        }
    } else if (const json& input = member(payload, "input"); input.is_string()) {
        argument = commandInInput(input.get<std::string>());
    }

    std::string label = contains(kShellTools, name) ? "命令" : name;
    std::string arg = argument ? trimmed(*argument) : "";
    return arg.empty() ? label : label + " · " + arg;
}

std::optional<AgentUsage> codexUsageFromRolloutRateLimits(const json& rateLimits, Date now) {
    AgentUsage usage;
    for (const char* key : {"primary", "secondary"}) {
        const json& window = member(rateLimits, key);
        const json& used = member(window, "used_percent");
        if (!used.is_number()) continue;
        UsageWindow w{used.get<double>(), std::nullopt};
        const json& minutes = member(window, "window_minutes");
        double length = minutes.is_number() ? minutes.get<double>() : 0;
        const json& resets = member(window, "resets_at");
        if (resets.is_number()) w.resetsAt = dateFromUnixSeconds(resets.get<double>());
        if (w.resetsAt && *w.resetsAt < now) {
            w.resetsAt.reset();
            w.percent = 0;
        }
        (length > 0 && length <= 1440 ? usage.session : usage.weekly) = w;
    }
    if (!usage.session && !usage.weekly) return std::nullopt;
    return usage;
}

CodexThreads::RolloutInfo CodexThreads::rolloutInfo(const fs::path& path, Date modified) {
    if (auto it = rolloutCache_.find(path.string()); it != rolloutCache_.end() && it->second.first == modified) {
        return it->second.second;
    }
    RolloutInfo info;
    bool turnSettled = false;
    auto tail = tailText(path, tailBytes);
    const auto& lines = tail.lines;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!turnSettled) {
            bool mentionsTurn = std::any_of(kQuotedTurnEvents.begin(), kQuotedTurnEvents.end(),
                                            [&](std::string_view e) { return containsText(*line, e); });
            if (mentionsTurn) {
                json entry = parseObject(*line);
                const json& payload = member(entry, "payload");
                const json& kind = member(payload, "type");
                if (member(entry, "type") == "event_msg" && kind.is_string() &&
                    contains(kTurnEvents, kind.get<std::string>())) {
                    info.running = kind == "task_started";
                    turnSettled = true;
                    if (info.running) {
                        const json& started = member(payload, "started_at");
                        const json& stamp = member(entry, "timestamp");
                        if (started.is_number()) {
                            info.turnStarted = dateFromUnixSeconds(started.get<double>());
                        } else if (stamp.is_string()) {
                            info.turnStarted = parseISO8601Date(stamp.get<std::string>());
                        }
                    }
                }
            }
        }
        if (!turnSettled && !info.lastTool && containsText(*line, "_call\"")) {
            json entry = parseObject(*line);
            const json& payload = member(entry, "payload");
            if (member(entry, "type") == "response_item" && payload.is_object()) info.lastTool = codexToolDetail(payload);
        }
        if (!info.rateLimits && containsText(*line, "\"rate_limits\"")) {
            json entry = parseObject(*line);
            const json& payload = member(entry, "payload");
            const json& limits = member(payload, "rate_limits");
            if (member(payload, "type") == "token_count" && limits.is_object()) info.rateLimits = limits;
        }
        if (turnSettled && info.rateLimits) break;
    }
    rolloutCache_[path.string()] = {modified, info};
    return info;
}

std::vector<AgentTask> CodexThreads::tasks(double recentMinutes, Date now) {
    std::vector<AgentTask> out;
    auto threads = recentThreads(threadLimit);
    if (threads.empty()) return out;
    auto names = processNames_();
    bool codexRuns = std::any_of(names.begin(), names.end(),
                                 [](const std::string& n) { return n == "codex" || n.starts_with("codex-"); });
    const double window = recentMinutes * 60;
    bool usageTaken = false;
    for (const auto& thread : threads) {
        fs::path rollout(thread.rolloutPath);
        auto modified = thread.rolloutPath.empty() ? std::nullopt : modificationDate(rollout);
        if (!modified) continue;
        double age = now.timeIntervalSinceReferenceDate - thread.updatedAt.timeIntervalSinceReferenceDate;
        bool recent = age < window;
        bool fresh = now.timeIntervalSinceReferenceDate - modified->timeIntervalSinceReferenceDate < 3600;
        if (!recent && usageTaken && !fresh) continue;
        auto info = rolloutInfo(rollout, *modified);
        if (!usageTaken && info.rateLimits) {
            usage_ = codexUsageFromRolloutRateLimits(*info.rateLimits, now);
            usageTaken = true;
        }
        bool running = codexRuns && info.running && fresh;
        if (!recent && !running) continue;

        AgentTask task;
        task.id = "codex:" + thread.id;
        task.agent = AgentKind::codex;
        task.title = clippedText(thread.title.empty() ? projectName(thread.cwd) : thread.title, 28);
        task.project = projectName(thread.cwd);
        if (running) {
            task.phase = AgentPhase::running;
            task.detail = clippedText(info.lastTool.value_or("思考中"), 40);
            task.since = info.turnStarted.value_or(*modified);
        } else {
            task.phase = AgentPhase::idle;
            task.since = thread.updatedAt;
        }
        out.push_back(std::move(task));
    }
    return out;
}

}  // namespace lumetra
