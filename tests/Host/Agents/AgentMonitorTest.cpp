#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>

#include <nlohmann/json.hpp>

#include "AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Agents/AgentMonitor.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

AgentTask task(const std::string& id, AgentPhase phase, double since) {
    AgentTask t;
    t.id = id;
    t.phase = phase;
    t.since = Date{since};
    return t;
}

std::vector<std::string> ids(const AgentDeckState& s) {
    std::vector<std::string> out;
    for (const auto& t : s.tasks) out.push_back(t.id);
    return out;
}

// A monitor over empty folders whose pollers find no tools.
AgentMonitor::Settings quietSettings(const TempDir& dir) {
    AgentMonitor::Settings s;
    s.claudeRoot = dir / "claude";
    s.codexRoot = dir / "codex";
    s.claudeUsage.credentialsFile = dir / "claude/.credentials.json";
    s.claudeUsage.secretTool = "";
    s.claudeUsage.findClaude = [] { return std::optional<std::filesystem::path>(); };
    s.codexUsage.findCodex = [] { return std::optional<std::filesystem::path>(); };
    s.log = [](const std::string&) {};
    return s;
}

}  // namespace

TEST(AgentDeckOrder, WaitingThenRunningThenIdleNewestFirstCutToSixWithFullCounts) {
    struct Case {
        std::vector<AgentTask> tasks;
        std::vector<std::string> shown;
        int64_t running, waiting, idle;
    };
    const Case cases[] = {
        {{task("r1", AgentPhase::running, 10), task("w1", AgentPhase::waiting, 1), task("r2", AgentPhase::running, 50),
          task("i1", AgentPhase::idle, 99), task("r3", AgentPhase::running, 30), task("w2", AgentPhase::waiting, 5),
          task("r4", AgentPhase::running, 40), task("r5", AgentPhase::running, 20)},
         {"w2", "w1", "r2", "r4", "r3", "r5"}, 5, 2, 1},
        {{task("a", AgentPhase::idle, 1), task("b", AgentPhase::idle, 2), task("c", AgentPhase::idle, 3),
          task("d", AgentPhase::running, 0), task("e", AgentPhase::idle, 4), task("f", AgentPhase::idle, 5)},
         {"d", "f", "e", "c", "b", "a"}, 1, 0, 5},
        {{}, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto deck = AgentMonitor::deck(c.tasks, std::nullopt, std::nullopt, Date{7});
        EXPECT_EQ(ids(deck), c.shown);
        EXPECT_EQ(deck.running, c.running);
        EXPECT_EQ(deck.waiting, c.waiting);
        EXPECT_EQ(deck.idle, c.idle);
        EXPECT_EQ(deck.updatedAt, Date{7});
    }
}

TEST(AgentMonitorSnapshot, BothAgentsTheirUsageAndNothingAtAll) {
    TempDir dir;
    {
        AgentMonitor empty(quietSettings(dir));
        auto deck = empty.snapshot();
        EXPECT_TRUE(deck.tasks.empty());
        EXPECT_EQ(deck.running + deck.waiting + deck.idle, 0);
        EXPECT_NEAR(deck.updatedAt.timeIntervalSinceReferenceDate, Date::now().timeIntervalSinceReferenceDate, 5);
    }

    LiveChild claudeProcess;
    double now = unixNow();
    writeText(dir / "claude/sessions/1.json",
              json({{"pid", claudeProcess.pid()}, {"sessionId", "s1"}, {"cwd", "/w/alpha"}, {"status", "busy"},
                    {"statusUpdatedAt", static_cast<int64_t>((now - 100) * 1000)}})
                  .dump());
    writeText(dir / "codex/r.jsonl",
              json({{"type", "event_msg"},
                    {"payload", {{"type", "token_count"},
                                 {"rate_limits", {{"primary", {{"used_percent", 33}, {"window_minutes", 300}}}}}}}})
                      .dump() +
                  "\n" + json({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}).dump() + "\n");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "codex/state_2.sqlite").c_str(), &db), SQLITE_OK);
        std::string sql =
            "CREATE TABLE threads (id TEXT, name TEXT, title TEXT, first_user_message TEXT, cwd TEXT, rollout_path TEXT,"
            " updated_at_ms INTEGER, archived INTEGER);"
            "INSERT INTO threads VALUES ('t1', NULL, 'Codex thread', '', '/w/beta', '" + (dir / "codex/r.jsonl").string() +
            "', " + std::to_string(static_cast<int64_t>((now - 50) * 1000)) + ", 0);";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    AgentMonitor monitor(quietSettings(dir));
    auto deck = monitor.snapshot();
    EXPECT_EQ(ids(deck), (std::vector<std::string>{"claude:s1", "codex:t1"}));
    EXPECT_EQ(deck.running, 1);
    EXPECT_EQ(deck.idle, 1);
    ASSERT_TRUE(deck.codex);
    EXPECT_EQ(deck.codex->session->percent, 33);  // from the rollout while the poller has none
    EXPECT_FALSE(deck.claude);

    // The poller's usage wins over the rollout's.
    monitor.codexUsage().apply(AgentUsage{std::nullopt, UsageWindow{80, std::nullopt}});
    deck = monitor.snapshot();
    EXPECT_FALSE(deck.codex->session);
    EXPECT_EQ(deck.codex->weekly->percent, 80);

    // A thread outside the recent window drops out.
    monitor.codexRecentMinutes = 0.5;
    EXPECT_EQ(ids(monitor.snapshot()), (std::vector<std::string>{"claude:s1"}));
}

TEST(AgentMonitorSnapshot, PollingHandsSnapshotsToTheQueue) {
    TempDir dir;
    AgentMonitor monitor(quietSettings(dir));
    auto queue = SerialQueue::create("dev.lumetra.test.agents");
    std::promise<bool> done;
    int count = 0;
    auto timer = monitor.startPolling(queue, 50ms, [&](const AgentDeckState& deck) {
        if (++count == 3) done.set_value(queue->isCurrent() && deck.tasks.empty());
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    queue->sync([&] { timer.reset(); });
}
