#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentTools.hpp"
#include "LumetraHost/Agents/CodexUsage.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class CodexUsageTest : public ::testing::Test {
protected:
    // A fake `codex`: records its argv, PATH and the request lines it reads, then runs `answer`.
    CodexUsage::Settings fake(const std::string& answer) {
        std::string d = dir.path().string();
        writeExecutable(dir / "codex",
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$0\" \"$@\" > '" + d + "/argv'\n"
                        "printf '%s' \"$PATH\" > '" + d + "/path'\n"
                        "IFS= read -r a; IFS= read -r b; IFS= read -r c\n"
                        "printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" > '" + d + "/requests'\n" +
                            answer + "\n");
        CodexUsage::Settings s;
        s.findCodex = [path = dir / "codex"] { return std::optional(path); };
        s.watchdog = 10s;
        s.killGrace = 500ms;
        return s;
    }
    TempDir dir;
};

}  // namespace

TEST_F(CodexUsageTest, SpeaksThreeLinesAndReadsTheAnswerSplitAcrossWrites) {
    auto settings = fake(
        "printf '{\"id\":1,\"result\":{\"userAgent\":\"x\"}}\\n{\"method\":\"account/updated\"}\\n'\n"
        "printf '{\"id\":\"2\",\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":99}}}}\\n'\n"
        "printf '{\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":12.5,'\n"
        "sleep 0.3\n"
        "printf '\"windowDurationMins\":300,\"resetsAt\":1900000000},\"secondary\":{\"usedPercent\":40,'\n"
        "sleep 0.3\n"
        "printf '\"windowDurationMins\":10080}}}}\\n'\n"
        "sleep 60");
    auto started = std::chrono::steady_clock::now();
    auto usage = CodexUsage::fetch(settings);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // stopped once answered
    ASSERT_TRUE(usage);
    ASSERT_TRUE(usage->session && usage->weekly);
    EXPECT_EQ(usage->session->percent, 12.5);
    EXPECT_DOUBLE_EQ(usage->session->resetsAt->timeIntervalSinceReferenceDate, 1900000000 - Date::unixSecondsAtReferenceDate);
    EXPECT_EQ(usage->weekly->percent, 40);
    EXPECT_FALSE(usage->weekly->resetsAt);

    EXPECT_EQ(readText(dir / "argv"), (dir / "codex").string() + "\napp-server\n");
    EXPECT_EQ(readText(dir / "path"), agentCommandSearchPath);
    EXPECT_EQ(readText(dir / "requests"),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"lumetra-host\","
              "\"version\":\"0.1\"}}}\n"
              "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"account/rateLimits/read\",\"params\":{\"excludeResetCreditDetails\":"
              "true}}\n");
}

TEST_F(CodexUsageTest, FailuresGiveNothing) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"error answer", "echo '{\"id\":2,\"error\":{\"code\":-32600,\"message\":\"no\"}}'"},
        {"no rate limits", "echo '{\"id\":2,\"result\":{}}'"},
        {"empty rate limits", "echo '{\"id\":2,\"result\":{\"rateLimits\":{}}}'"},
        {"no final line feed", "printf '{\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":1}}}}'"},
        {"exits first", "exit 0"},
        {"not json", "echo 'id 2 ok'"},
    };
    for (const auto& c : cases) EXPECT_FALSE(CodexUsage::fetch(fake(c.answer))) << c.name;

    CodexUsage::Settings none;
    none.findCodex = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_FALSE(CodexUsage::fetch(none));
}

// A server that never answers, and ignores SIGTERM too, is stopped by the watchdog and SIGKILL.
TEST_F(CodexUsageTest, WatchdogEndsAServerThatNeverAnswers) {
    auto settings = fake("trap '' TERM\nwhile :; do sleep 1; done");
    settings.watchdog = 700ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(CodexUsage::fetch(settings));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(CodexUsage::Settings{}.watchdog, 15s);
}

TEST(CodexUsageWindows, DurationsDecideTheSlot) {
    struct Case {
        json limits;
        std::optional<double> session, weekly;
    };
    const Case cases[] = {
        {{{"primary", {{"usedPercent", 10}, {"windowDurationMins", 1440}}}}, 10, std::nullopt},
        {{{"primary", {{"usedPercent", 10}, {"windowDurationMins", 1441}}}}, std::nullopt, 10},
        {{{"primary", {{"usedPercent", 10}}}}, std::nullopt, 10},
        {{{"primary", {{"usedPercent", 10}, {"windowDurationMins", -5}}}}, std::nullopt, 10},
        {{{"primary", {{"usedPercent", 10}, {"windowDurationMins", 300}}},
          {"secondary", {{"usedPercent", 20}, {"windowDurationMins", 300}}}},
         20, std::nullopt},
        {{{"primary", {{"usedPercent", "10"}}}, {"secondary", 3}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto u = CodexUsage::usageFromRateLimits(c.limits);
        ASSERT_EQ(u.has_value(), c.session || c.weekly) << c.limits;
        if (!u) continue;
        EXPECT_EQ(u->session ? std::optional(u->session->percent) : std::nullopt, c.session) << c.limits;
        EXPECT_EQ(u->weekly ? std::optional(u->weekly->percent) : std::nullopt, c.weekly) << c.limits;
    }
    // Ten digits are seconds.
    auto u = CodexUsage::usageFromRateLimits({{"primary", {{"usedPercent", 1}, {"resetsAt", 1767323045}}}});
    EXPECT_DOUBLE_EQ(u->weekly->resetsAt->timeIntervalSinceReferenceDate, 1767323045 - Date::unixSecondsAtReferenceDate);
}

TEST_F(CodexUsageTest, RefreshFetchesAtMostEveryFiveMinutesAndKeepsTheLastUsage) {
    ManualClock clock;
    auto queue = SerialQueue::create("dev.lumetra.test.codex-usage", clock);
    auto settings = fake("echo '{\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":7}}}}'\nsleep 60");
    CodexUsage poller(settings, clock);
    auto waitIdle = [&] {
        for (int i = 0; i < 500 && queue->syncResult([&] { return poller.inFlight(); }); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    };
    queue->sync([&] { poller.refresh(queue); });
    waitIdle();
    EXPECT_EQ(queue->syncResult([&] { return poller.usage()->weekly->percent; }), 7);

    // Within 300 s nothing starts; a failing fetch afterwards leaves the usage alone.
    std::filesystem::remove(dir / "requests");
    clock.advance(299s);
    queue->sync([&] { poller.refresh(queue); });
    EXPECT_FALSE(queue->syncResult([&] { return poller.inFlight(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(dir / "requests"));
    writeExecutable(dir / "codex", "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'; exit 1\n");
    clock.advance(1s);
    queue->sync([&] { poller.refresh(queue); });
    waitIdle();
    EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
    EXPECT_EQ(queue->syncResult([&] { return poller.usage()->weekly->percent; }), 7);
}
