#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Agents/ClaudeUsage.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kHost = "usage.test.invalid";
const std::string kToken = "sk-ant-oat01-test-token-for-the-usage-endpoint";
constexpr const char* kNotLoggedIn = "这台电脑的 Claude Code 没有用订阅账号登录：在终端运行 claude，再输入 /login";
constexpr const char* kExpired = "Claude 登录已过期：在终端里用一下 claude 就会续期";

const json kUsageBody = {
    {"five_hour", {{"utilization", 37.0}, {"resets_at", "2026-01-02T08:00:00.123456+00:00"}}},
    {"seven_day", {{"utilization", 0}, {"resets_at", nullptr}}},
    {"seven_day_opus", nullptr},
};

class ClaudeUsageTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = TestCertificates::make(dir.path(), {kHost});
        ASSERT_TRUE(certs.ok);
        settings.credentialsFile = dir / "claude/.credentials.json";
        settings.secretTool = "";
        settings.findClaude = [] { return std::optional<std::filesystem::path>(); };
        settings.caFile = certs.ca;
        settings.connectAddress = "127.0.0.1";
        settings.requestTimeout = 5s;
    }
    void credentials(std::optional<double> expiresInSeconds, const std::string& token = kToken) {
        json oauth = {{"accessToken", token}, {"refreshToken", "r"}, {"scopes", {"user:inference"}}};
        if (expiresInSeconds) oauth["expiresAt"] = static_cast<int64_t>((unixNow() + *expiresInSeconds) * 1000);
        writeText(settings.credentialsFile, json({{"claudeAiOauth", oauth}}).dump());
        ::chmod(settings.credentialsFile.c_str(), 0600);
    }
    std::string endpoint(int port, const std::string& path = "/api/oauth/usage") {
        return "https://" + kHost + ":" + std::to_string(port) + path;
    }
    ClaudeUsage::Result fetch() {
        HttpClient client;
        return ClaudeUsage::fetch(settings, client, Clock::system());
    }
    static std::string note(const ClaudeUsage::Result& r) {
        auto* p = std::get_if<ClaudeUsage::Problem>(&r);
        return p ? p->text : "<usage>";
    }

    TempDir dir;
    TestCertificates certs;
    ClaudeUsage::Settings settings;
};

}  // namespace

// nghttpd as the endpoint: 200 with the body and 404, its log showing the three headers.
TEST_F(ClaudeUsageTest, ReadsBothWindowsAndSendsTheThreeHeaders) {
    writeText(dir / "htdocs/api/oauth/usage", kUsageBody.dump());
    Nghttpd server(certs, dir / "htdocs", dir / "nghttpd.log");
    ASSERT_GT(server.port(), 0);
    credentials(3600);
    settings.endpoint = endpoint(server.port());
    auto r = fetch();
    ASSERT_TRUE(std::holds_alternative<AgentUsage>(r)) << note(r);
    auto usage = std::get<AgentUsage>(r);
    ASSERT_TRUE(usage.session && usage.weekly);
    EXPECT_EQ(usage.session->percent, 37);
    EXPECT_NEAR(usage.session->resetsAt->timeIntervalSinceReferenceDate,
                parseISO8601Date("2026-01-02T08:00:00Z")->timeIntervalSinceReferenceDate, 1);
    EXPECT_EQ(usage.weekly->percent, 0);
    EXPECT_FALSE(usage.weekly->resetsAt);

    auto log = server.log();
    EXPECT_NE(log.find("authorization: Bearer " + kToken), std::string::npos) << log;
    EXPECT_NE(log.find("anthropic-beta: oauth-2025-04-20"), std::string::npos);
    EXPECT_NE(log.find("user-agent: LumetraHost"), std::string::npos);
    EXPECT_NE(log.find(":path: /api/oauth/usage"), std::string::npos);

    settings.endpoint = endpoint(server.port(), "/api/oauth/other");
    EXPECT_EQ(note(fetch()), "Claude 用量接口返回 404");
}

TEST_F(ClaudeUsageTest, RepliesThatAreNoUsageBecomeNotes) {
    json routes = {
        {"/401", {{"status", 401}, {"body", R"({"error":"invalid"})"}}},
        {"/500", {{"status", 500}, {"body", "oops"}}},
        {"/array", {{"status", 200}, {"body", "[1,2]"}}},
        {"/empty", {{"status", 200}, {"body", ""}}},
        {"/text", {{"status", 200}, {"body", "five_hour"}}},
        {"/neither", {{"status", 200}, {"body", R"({"five_hour":{"utilization":"37"},"seven_day":null})"}}},
        {"/weekly", {{"status", 200}, {"body", R"({"seven_day":{"utilization":12.5,"resets_at":"soon"}})"}}},
        {"/slow", {{"status", 200}, {"body", "{}"}, {"delay", 3}}},
    };
    writeText(dir / "routes.json", routes.dump());
    HttpsStandIn server(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out");
    ASSERT_GT(server.port(), 0);
    credentials(std::nullopt);  // no expiry: used as it is

    struct Case {
        const char* path;
        std::string note;
    };
    const Case cases[] = {
        {"/401", "Claude 登录已失效：在终端运行 claude 重新登录"},
        {"/500", "Claude 用量接口返回 500"},
        {"/array", "Claude 用量接口返回 200"},
        {"/empty", "Claude 用量接口返回 200"},
        {"/text", "Claude 用量接口返回 200"},
        {"/neither", "Claude 用量接口返回 200"},
    };
    for (const auto& c : cases) {
        settings.endpoint = endpoint(server.port(), c.path);
        EXPECT_EQ(note(fetch()), c.note) << c.path;
    }
    settings.endpoint = endpoint(server.port(), "/weekly");
    auto weekly = fetch();
    ASSERT_TRUE(std::holds_alternative<AgentUsage>(weekly)) << note(weekly);
    EXPECT_FALSE(std::get<AgentUsage>(weekly).session);
    EXPECT_EQ(std::get<AgentUsage>(weekly).weekly, (UsageWindow{12.5, std::nullopt}));

    settings.endpoint = endpoint(server.port(), "/slow");
    settings.requestTimeout = 500ms;
    EXPECT_TRUE(note(fetch()).starts_with("查不到 Claude 用量："));
    // A certificate the host does not trust is a transport failure, never a quiet success.
    settings.requestTimeout = 5s;
    settings.caFile.reset();
    settings.endpoint = endpoint(server.port(), "/weekly");
    auto untrusted = note(fetch());
    EXPECT_TRUE(untrusted.starts_with("查不到 Claude 用量：")) << untrusted;
    EXPECT_EQ(untrusted.find(kToken), std::string::npos);
}

TEST_F(ClaudeUsageTest, CredentialsComeFromTheUsersOwnFileOrTheSecretService) {
    EXPECT_EQ(note(fetch()), kNotLoggedIn);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case bad[] = {
        {"not json", "{"},
        {"no oauth", R"({"other":{}})"},
        {"empty token", R"({"claudeAiOauth":{"accessToken":""}})"},
        {"token not text", R"({"claudeAiOauth":{"accessToken":5}})"},
    };
    for (const auto& c : bad) {
        writeText(settings.credentialsFile, c.text);
        EXPECT_FALSE(ClaudeUsage::readCredentials(settings)) << c.name;
    }
    credentials(100);
    auto c = ClaudeUsage::readCredentials(settings);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, kToken);
    EXPECT_NEAR(c->expiresAt->timeIntervalSinceReferenceDate, Date::now().timeIntervalSinceReferenceDate + 100, 2);

    // A link in its place or an oversized file is not read; the Secret Service is asked instead.
    auto real = dir / "elsewhere.json";
    std::filesystem::rename(settings.credentialsFile, real);
    std::filesystem::create_symlink(real, settings.credentialsFile);
    EXPECT_FALSE(ClaudeUsage::readCredentials(settings));
    std::filesystem::remove(settings.credentialsFile);
    writeText(settings.credentialsFile, std::string(70000, ' ') + readText(real));
    EXPECT_FALSE(ClaudeUsage::readCredentials(settings));

    settings.secretTool = (dir / "secret-tool").string();
    writeExecutable(dir / "secret-tool", "#!/bin/sh\n[ \"$*\" = 'lookup service Claude Code-credentials' ] || exit 1\n"
                                         "printf '%s' '{\"claudeAiOauth\":{\"accessToken\":\"from-keyring\"}}'\n");
    c = ClaudeUsage::readCredentials(settings);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, "from-keyring");
    EXPECT_FALSE(c->expiresAt);
}

TEST_F(ClaudeUsageTest, ExpiringTokenIsRenewedThroughTheClaudeCommand) {
    writeText(dir / "routes.json", json({{"/api/oauth/usage", {{"status", 200}, {"body", kUsageBody.dump()}}}}).dump());
    HttpsStandIn server(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out");
    ASSERT_GT(server.port(), 0);
    settings.endpoint = endpoint(server.port());

    // A fake claude that writes a fresh token, as the real one does when asked for its status.
    auto fresh = json({{"claudeAiOauth", {{"accessToken", "renewed"}, {"expiresAt", (int64_t)((unixNow() + 7200) * 1000)}}}});
    writeExecutable(dir / "bin/claude", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "claude-args").string() +
                                        "'\nprintf '%s' '" + fresh.dump() + "' > '" + settings.credentialsFile.string() +
                                        "'\necho '{\"loggedIn\":true}'\n");
    settings.findClaude = [this] { return std::optional(dir / "bin/claude"); };

    credentials(61);  // later than now + 60 s: used as it is
    ASSERT_TRUE(std::holds_alternative<AgentUsage>(fetch()));
    EXPECT_FALSE(std::filesystem::exists(dir / "claude-args"));

    credentials(59);
    ASSERT_TRUE(std::holds_alternative<AgentUsage>(fetch()));
    EXPECT_EQ(readText(dir / "claude-args"), "auth\nstatus\n--json\n");
    auto requests = readText(dir / "requests.jsonl");
    EXPECT_NE(requests.find("Bearer renewed"), std::string::npos);

    // No claude to run: a token still valid for 30 s is used; one expired a second ago is not.
    settings.findClaude = [] { return std::optional<std::filesystem::path>(); };
    credentials(30, "still-valid");
    ASSERT_TRUE(std::holds_alternative<AgentUsage>(fetch()));
    EXPECT_NE(readText(dir / "requests.jsonl").find("Bearer still-valid"), std::string::npos);
    credentials(-1);
    EXPECT_EQ(note(fetch()), kExpired);
    std::filesystem::remove(settings.credentialsFile);
    EXPECT_EQ(note(fetch()), kNotLoggedIn);
}

// The renewal may take the claude command's 20 s: a token that ran out meanwhile is not sent,
// whatever the time was when the fetch began.
TEST_F(ClaudeUsageTest, RenewedTokenIsJudgedAtTheEndOfTheRenewal) {
    writeText(dir / "routes.json", json({{"/api/oauth/usage", {{"status", 200}, {"body", kUsageBody.dump()}}}}).dump());
    HttpsStandIn server(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out");
    ASSERT_GT(server.port(), 0);
    settings.endpoint = endpoint(server.port());
    struct Case {
        std::chrono::seconds renewalTakes;
        bool sent;
    };
    for (auto c : {Case{10s, true}, Case{45s, false}}) {
        ManualClock clock{std::chrono::system_clock::now()};
        // The token's expiry comes 30 s after the fetch starts; claude renews nothing.
        credentials(30, "expiring-" + std::to_string(c.renewalTakes.count()));
        settings.findClaude = [&clock, c] {
            clock.advance(c.renewalTakes);
            return std::optional<std::filesystem::path>();
        };
        HttpClient client;
        auto r = ClaudeUsage::fetch(settings, client, clock);
        bool sent = readText(dir / "requests.jsonl").find("Bearer expiring-" + std::to_string(c.renewalTakes.count())) !=
                    std::string::npos;
        EXPECT_EQ(sent, c.sent) << c.renewalTakes.count();
        EXPECT_EQ(note(r), c.sent ? "<usage>" : kExpired) << c.renewalTakes.count();
    }
}

TEST_F(ClaudeUsageTest, RefreshGateAndWhatAFailureKeeps) {
    writeText(dir / "routes.json", json({{"/api/oauth/usage", {{"status", 200}, {"body", kUsageBody.dump()}}}}).dump());
    HttpsStandIn server(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out");
    ASSERT_GT(server.port(), 0);
    settings.endpoint = endpoint(server.port());
    credentials(std::nullopt);  // the manual clock is not today

    ManualClock clock;
    auto queue = SerialQueue::create("dev.lumetra.test.claude-usage", clock);
    ClaudeUsage poller(settings, clock);
    auto refreshAndWait = [&] {
        queue->sync([&] { poller.refresh(queue); });
        for (int i = 0; i < 500 && queue->syncResult([&] { return poller.inFlight(); }); ++i) std::this_thread::sleep_for(10ms);
    };
    auto requests = [&] {
        auto text = readText(dir / "requests.jsonl");
        return std::count(text.begin(), text.end(), '\n');
    };
    refreshAndWait();
    EXPECT_EQ(requests(), 1);
    EXPECT_TRUE(queue->syncResult([&] { return poller.usage().has_value(); }));
    clock.advance(179s);
    refreshAndWait();
    EXPECT_EQ(requests(), 1);

    // A failure makes a note and keeps a usage whose five-hour window resets later (the manual
    // clock stands in 2027; the served window resets in 2026)...
    queue->sync([&] { poller.apply(AgentUsage{UsageWindow{20, parseISO8601Date("2028-01-01T00:00:00Z")}, std::nullopt}); });
    writeText(dir / "routes.json", json({{"/api/oauth/usage", {{"status", 500}}}}).dump());
    clock.advance(1s);
    refreshAndWait();
    EXPECT_EQ(requests(), 2);
    queue->sync([&] {
        EXPECT_EQ(poller.note(), "Claude 用量接口返回 500");
        ASSERT_TRUE(poller.usage().has_value());
        EXPECT_EQ(poller.usage()->session->percent, 20);
        // ...but not one whose five-hour window has already reset.
        poller.apply(AgentUsage{UsageWindow{30, parseISO8601Date("2026-06-01T00:00:00Z")}, std::nullopt});
        poller.apply(ClaudeUsage::Problem{"x"});
        EXPECT_FALSE(poller.usage().has_value());
        EXPECT_EQ(poller.note(), "x");
        poller.apply(AgentUsage{UsageWindow{5, std::nullopt}, std::nullopt});
        EXPECT_FALSE(poller.note());
    });
}
