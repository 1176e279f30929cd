#include "LumetraHost/Agents/ClaudeUsage.hpp"

#include <nlohmann/json.hpp>

#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Agents/AgentTools.hpp"

namespace lumetra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNotLoggedIn = "这台电脑的 Claude Code 没有用订阅账号登录：在终端运行 claude，再输入 /login";
constexpr const char* kExpired = "Claude 登录已过期：在终端里用一下 claude 就会续期";
constexpr const char* kInvalid = "Claude 登录已失效：在终端运行 claude 重新登录";
constexpr size_t kMaxCredentialsBytes = 64 * 1024;

std::optional<ClaudeUsage::Credentials> credentialsFrom(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto oauth = j.find("claudeAiOauth");
    if (oauth == j.end() || !oauth->is_object()) return std::nullopt;
    auto token = oauth->find("accessToken");
    if (token == oauth->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
    ClaudeUsage::Credentials c{token->get<std::string>(), std::nullopt};
    if (auto expires = oauth->find("expiresAt"); expires != oauth->end() && expires->is_number()) {
        c.expiresAt = dateFromUnixSeconds(expires->get<double>() / 1000.0);
    }
    return c;
}

std::optional<UsageWindow> window(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_object()) return std::nullopt;
    auto utilization = it->find("utilization");
    if (utilization == it->end() || !utilization->is_number()) return std::nullopt;
    UsageWindow w{utilization->get<double>(), std::nullopt};
    if (auto resets = it->find("resets_at"); resets != it->end() && resets->is_string()) {
        w.resetsAt = parseISO8601Date(resets->get<std::string>());
    }
    return w;
}

}  // namespace

ClaudeUsage::Settings ClaudeUsage::defaultSettings(const fs::path& claudeRoot) {
    Settings s;
    s.credentialsFile = claudeRoot / ".credentials.json";
    s.findClaude = [] { return claudeExecutable(homeDirectory()); };
    return s;
}

ClaudeUsage::ClaudeUsage(Settings settings, Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

std::optional<ClaudeUsage::Credentials> ClaudeUsage::readCredentials(const Settings& settings) {
    if (auto file = readRegularFile(settings.credentialsFile, kMaxCredentialsBytes, true)) {
        if (auto c = credentialsFrom(*file)) return c;
    }
    // Where no file is kept, the login may sit in the Secret Service.
    if (settings.secretTool.empty() || !isExecutableFile(settings.secretTool)) return std::nullopt;
    auto out = runTool(settings.secretTool, {"lookup", "service", "Claude Code-credentials"}, std::chrono::seconds(10));
    if (!out || out->empty() || out->size() > kMaxCredentialsBytes) return std::nullopt;
    return credentialsFrom(std::string_view(reinterpret_cast<const char*>(out->data()), out->size()));
}

ClaudeUsage::Result ClaudeUsage::fetch(const Settings& settings, HttpClient& client, const Clock& clock) {
    auto credentials = readCredentials(settings);
    if (!credentials) return Problem{kNotLoggedIn};
    Date soon{Date::fromSystemTime(clock.wallNow()).timeIntervalSinceReferenceDate + 60};
    if (credentials->expiresAt && *credentials->expiresAt < soon) {
        if (auto claude = settings.findClaude ? settings.findClaude() : std::nullopt) {
            (void)runTool(claude->string(), {"auth", "status", "--json"}, std::chrono::seconds(20));
        }
        auto renewed = readCredentials(settings);
        if (!renewed) return Problem{kExpired};
        if (renewed->expiresAt && *renewed->expiresAt <= Date::fromSystemTime(clock.wallNow())) return Problem{kExpired};
        credentials = std::move(renewed);
    }

    HttpRequest request;
    request.url = settings.endpoint;
    request.headers = {{"Authorization", "Bearer " + credentials->token},
                       {"anthropic-beta", "oauth-2025-04-20"},
                       {"User-Agent", "LumetraHost"}};
    request.timeout = settings.requestTimeout;
    request.caFile = settings.caFile;
    request.connectAddress = settings.connectAddress;
    request.maxResponseBytes = 1024 * 1024;
    auto outcome = client.send(request);
    std::fill(request.headers[0].second.begin(), request.headers[0].second.end(), '\0');
    std::fill(credentials->token.begin(), credentials->token.end(), '\0');
    return handleReply(outcome);
}

ClaudeUsage::Result ClaudeUsage::handleReply(const HttpOutcome& outcome) {
    if (!outcome.ok()) return Problem{"查不到 Claude 用量：" + outcome.error().description};
    int status = outcome->status;
    if (status == 401) return Problem{kInvalid};
    if (status == 200) {
        json body = json::parse(outcome->body.begin(), outcome->body.end(), nullptr, false);
        if (auto usage = usageFromJSON(body)) return *usage;
    }
    return Problem{"Claude 用量接口返回 " + std::to_string(status)};
}

std::optional<AgentUsage> ClaudeUsage::usageFromJSON(const json& body) {
    if (!body.is_object()) return std::nullopt;
    AgentUsage usage{window(body, "five_hour"), window(body, "seven_day")};
    if (!usage.session && !usage.weekly) return std::nullopt;
    return usage;
}

void ClaudeUsage::refresh(const std::shared_ptr<SerialQueue>& queue) {
    if (!gate_.begin(clock_.now())) return;
    fetchInBackground(
        queue, alive_,
        [settings = settings_, client = client_, &clock = clock_] { return fetch(settings, *client, clock); },
        [this](Result result) { apply(std::move(result)); });
}

void ClaudeUsage::apply(Result result) {
    gate_.finish();
    if (auto* usage = std::get_if<AgentUsage>(&result)) {
        usage_ = *usage;
        note_.reset();
        return;
    }
    note_ = std::get<Problem>(result).text;
    Date now = Date::fromSystemTime(clock_.wallNow());
    if (usage_ && usage_->session && usage_->session->resetsAt && *usage_->session->resetsAt < now) usage_.reset();
}

}  // namespace lumetra
