#include "LumetraHost/Agents/ClaudeSessions.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "LumetraCore/Utf8.hpp"
#include "LumetraHost/Agents/AgentFiles.hpp"

namespace lumetra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kThinking = "思考中";

json parseObject(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    return j.is_object() ? j : json();
}

std::optional<json> readJSONObject(const fs::path& path) {
    auto bytes = readRegularFile(path, 1024 * 1024);
    if (!bytes) return std::nullopt;
    json j = json::parse(*bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

const json& member(const json& object, const char* key) {
    static const json none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// A pid of 0 or -1 would probe a whole process group and read as alive for ever.
std::optional<pid_t> sessionPID(const json& value) {
    if (!value.is_number()) return std::nullopt;
    if (value.is_number_integer()) {
        auto i = value.is_number_unsigned() ? static_cast<long double>(value.get<uint64_t>())
                                            : static_cast<long double>(value.get<int64_t>());
        if (i < 1 || i > INT_MAX) return std::nullopt;
        return static_cast<pid_t>(i);
    }
    double v = value.get<double>();
    if (!std::isfinite(v) || std::floor(v) != v || v < 1 || v > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(v);
}

bool isAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::optional<std::string> webHost(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    std::string host = parsed->host_address();
    if (host.empty()) return std::nullopt;
    return host;
}

}  // namespace

fs::path ClaudeSessions::defaultRoot() {
    return folderFromEnvironment("CLAUDE_CONFIG_DIR").value_or(homeDirectory() / ".claude");
}

bool isSafeSessionID(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos &&
           id.find("..") == std::string::npos;
}

std::optional<std::string> trimmedString(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto text = trimmed(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

std::string claudeToolDetail(const std::string& name, const json& input) {
    std::string label = name;
    if (name.starts_with("mcp__")) label = name.substr(name.rfind("__") + 2);
    std::optional<std::string> argument;
    if (name == "Bash") {
        argument = trimmedString(input, "description");
        if (!argument) argument = trimmedString(input, "command");
    } else if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
        if (auto path = trimmedString(input, "file_path")) argument = lastPathComponent(*path);
    } else if (name == "Grep" || name == "Glob") {
        argument = trimmedString(input, "pattern");
    } else if (name == "WebFetch") {
        if (auto url = trimmedString(input, "url")) argument = webHost(*url);
    } else if (name == "WebSearch") {
        argument = trimmedString(input, "query");
    } else if (name == "Agent" || name == "Task") {
        argument = trimmedString(input, "description");
    }
    if (!argument || argument->empty()) return label;
    return label + " · " + *argument;
}

std::string waitingText(const std::string& waitingFor) {
    if (waitingFor == "dialog open") return "等你确认";
    if (waitingFor == "input needed") return "等你回复";
    if (waitingFor == "sandbox request") return "等你批准沙箱权限";
    if (waitingFor == "goal proposal") return "等你确认目标";
    return "等你处理";
}

std::optional<fs::path> ClaudeSessions::transcriptURL(const std::string& sessionID) {
    if (!isSafeSessionID(sessionID)) return std::nullopt;
    std::error_code ec;
    if (auto it = transcriptPaths_.find(sessionID); it != transcriptPaths_.end() && fs::exists(it->second, ec)) {
        return it->second;
    }
    const std::string file = sessionID + ".jsonl";
    for (fs::directory_iterator it(root_ / "projects", ec), end; !ec && it != end; it.increment(ec)) {
        fs::path candidate = it->path() / file;
        std::error_code existsError;
        if (fs::exists(candidate, existsError)) {
            transcriptPaths_[sessionID] = candidate;
            return candidate;
        }
    }
    return std::nullopt;
}

ClaudeSessions::TranscriptInfo ClaudeSessions::transcriptInfo(const std::string& sessionID) {
    auto url = transcriptURL(sessionID);
    if (!url) return {};
    auto modified = modificationDate(*url);
    if (!modified) return {};
    if (auto it = transcriptCache_.find(sessionID); it != transcriptCache_.end() && it->second.first == *modified) {
        return it->second.second;
    }

    bool toolSettled = false;
    std::optional<std::string> lastTool, customTitle, lastPrompt;
    auto tail = tailText(*url, tailBytes);
    const auto& lines = tail.lines;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!toolSettled && containsText(*line, R"("type":"assistant")")) {
            json entry = parseObject(*line);
            if (entry.is_object() && member(entry, "type") == "assistant") {
                toolSettled = true;
                const json& content = member(member(entry, "message"), "content");
                for (auto item = content.rbegin(); content.is_array() && item != content.rend(); ++item) {
                    if (!item->is_object() || member(*item, "type") != "tool_use") continue;
                    const json& name = member(*item, "name");
                    if (name.is_string()) {
                        const json& input = member(*item, "input");
                        lastTool = claudeToolDetail(name.get<std::string>(), input.is_object() ? input : json::object());
                    }
                    break;
                }
            }
        }
        if (!customTitle && containsText(*line, R"("custom-title")")) {
            customTitle = trimmedString(parseObject(*line), "customTitle");
        }
        if (!lastPrompt && containsText(*line, R"("last-prompt")")) {
            lastPrompt = trimmedString(parseObject(*line), "lastPrompt");
        }
        if (toolSettled && customTitle) break;
    }
    TranscriptInfo info{customTitle ? customTitle : lastPrompt, lastTool};
    transcriptCache_[sessionID] = {*modified, info};
    return info;
}

std::vector<AgentTask> ClaudeSessions::tasks(Date now) {
    std::vector<AgentTask> out;
    std::error_code ec;
    fs::directory_iterator it(root_ / "sessions", ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& file = it->path();
        if (file.extension() != ".json") continue;
        auto session = readJSONObject(file);
        if (!session) continue;
        auto pid = sessionPID(member(*session, "pid"));
        const json& idValue = member(*session, "sessionId");
        if (!pid || !idValue.is_string() || !isAlive(*pid)) continue;
        if (member(*session, "spare") == true) continue;
        std::string sessionID = idValue.get<std::string>();

        const json& cwdValue = member(*session, "cwd");
        std::string cwd = cwdValue.is_string() ? cwdValue.get<std::string>() : "";

        AgentPhase phase = AgentPhase::idle;
        auto waitingFor = trimmedString(*session, "waitingFor");
        const json& status = member(*session, "status");
        if (waitingFor) {
            phase = AgentPhase::waiting;
        } else if (status.is_string() && status == "busy") {
            phase = AgentPhase::running;
        }

        Date since = now;
        const json& updated = member(*session, "statusUpdatedAt");
        if (updated.is_number()) {
            since = dateFromUnixSeconds(updated.get<double>() / 1000.0);
        } else if (auto m = modificationDate(file)) {
            since = *m;
        }

        auto info = transcriptInfo(sessionID);
        std::optional<std::string> detail;
        if (phase == AgentPhase::running) detail = info.lastTool.value_or(kThinking);
        if (phase == AgentPhase::waiting) detail = waitingText(*waitingFor);

        std::string title;
        if (auto name = trimmedString(*session, "name")) {
            title = *name;
        } else if (info.title) {
            title = *info.title;
        } else {
            title = projectName(cwd);
        }

        AgentTask task;
        task.id = "claude:" + utf8::repaired(sessionID);
        task.agent = AgentKind::claude;
        task.title = clippedText(title, 28);
        task.project = projectName(cwd);
        task.phase = phase;
        if (detail) task.detail = clippedText(*detail, 40);
        task.since = since;
        out.push_back(std::move(task));
    }
    return out;
}

}  // namespace lumetra
