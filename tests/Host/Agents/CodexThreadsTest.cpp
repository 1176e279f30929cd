#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Agents/CodexThreads.hpp"

using namespace lumetra;
using namespace lumetra::test;
using nlohmann::json;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at_ms INTEGER, updated_at_ms INTEGER,"
    " source TEXT, model_provider TEXT, cwd TEXT, name TEXT, title TEXT, first_user_message TEXT,"
    " sandbox_policy TEXT, approval_mode TEXT, archived INTEGER NOT NULL DEFAULT 0)";

// A state database made with libsqlite3, as Codex keeps it.
class StateDatabase {
public:
    StateDatabase(const std::filesystem::path& path, const char* schema = kSchema, bool wal = false) {
        sqlite3_open(path.c_str(), &db_);
        if (wal) exec("PRAGMA journal_mode=WAL");
        exec(schema);
    }
    ~StateDatabase() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(error, nullptr) << (error ? error : "") << " in " << sql;
        sqlite3_free(error);
    }
    void thread(const std::string& id, const std::string& rollout, double updatedUnix, const std::string& title = "",
                const std::string& cwd = "/home/me/proj", int archived = 0, const std::string& firstMessage = "first message") {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_,
                           "INSERT INTO threads (id, rollout_path, updated_at_ms, cwd, name, title, first_user_message,"
                           " archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, rollout.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(updatedUnix * 1000));
        sqlite3_bind_text(st, 4, cwd.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 7, firstMessage.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 8, archived);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }

private:
    sqlite3* db_ = nullptr;
};

json turnEvent(const std::string& type, std::optional<double> startedAt = std::nullopt) {
    json payload = {{"type", type}, {"turn_id", "t1"}};
    if (startedAt) payload["started_at"] = *startedAt;
    return {{"timestamp", "2026-01-02T03:04:05.123Z"}, {"type", "event_msg"}, {"payload", payload}};
}

json call(const std::string& name, json arguments) {
    return {{"timestamp", "2026-01-02T03:04:06.000Z"},
            {"type", "response_item"},
            {"payload", {{"type", "function_call"}, {"name", name}, {"arguments", arguments.dump()}, {"call_id", "c"}}}};
}

json tokenCount(json rateLimits) {
    return {{"timestamp", "2026-01-02T03:04:07.000Z"},
            {"type", "event_msg"},
            {"payload", {{"type", "token_count"}, {"info", nullptr}, {"rate_limits", rateLimits}}}};
}

json limits(double primaryPercent, double primaryMinutes, double secondaryPercent, double secondaryMinutes,
            double resetsAt) {
    return {{"primary", {{"used_percent", primaryPercent}, {"window_minutes", primaryMinutes}, {"resets_at", resetsAt}}},
            {"secondary",
             {{"used_percent", secondaryPercent}, {"window_minutes", secondaryMinutes}, {"resets_at", resetsAt}}}};
}

class CodexThreadsTest : public ::testing::Test {
protected:
    std::filesystem::path rollout(const std::string& name, const std::vector<json>& lines, double modifiedUnix) {
        std::string text;
        for (const auto& l : lines) text += l.dump() + "\n";
        auto path = root / "sessions/2026/01/02" / (name + ".jsonl");
        writeText(path, text);
        setModified(path, modifiedUnix);
        return path;
    }
    std::vector<AgentTask> tasks(CodexThreads& codex) { return codex.tasks(30, dateFromUnixSeconds(now)); }

    TempDir dir;
    std::filesystem::path root = dir / "codex";
    double now = unixNow();
    std::vector<std::string> logged;
    CodexThreads::Log log = [this](const std::string& line) { logged.push_back(line); };
};

}  // namespace

TEST_F(CodexThreadsTest, NewestStateDatabaseByNumber) {
    std::filesystem::create_directories(root);
    CodexThreads codex(root, log);
    EXPECT_FALSE(codex.stateDatabaseURL());
    for (auto name : {"state_4.sqlite", "state_12.sqlite", "state_12.sqlite-wal", "state_9.sqlite-shm", "state.sqlite",
                      "state_x.sqlite", "other_99.sqlite"}) {
        writeText(root / name, "");
    }
    EXPECT_EQ(codex.stateDatabaseURL(), root / "state_12.sqlite");

    // The newest database is the one read.
    std::filesystem::remove(root / "state_4.sqlite");
    std::filesystem::remove(root / "state_12.sqlite");
    auto path = rollout("r", {turnEvent("task_complete")}, now - 30);
    {
        StateDatabase old(root / "state_4.sqlite");
        old.thread("old", path.string(), now - 60, "Old");
        StateDatabase current(root / "state_12.sqlite");
        current.thread("new", path.string(), now - 60, "New");
    }
    auto t = tasks(codex);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, "codex:new");
}

TEST_F(CodexThreadsTest, RecentIdleRunningAndHiddenThreads) {
    std::filesystem::create_directories(root);
    StateDatabase db(root / "state_5.sqlite");
    double started = now - 120;
    auto complete = rollout("complete", {turnEvent("task_started", started), turnEvent("task_complete")}, now - 60);
    auto running = rollout("running", {turnEvent("task_started", started), call("exec_command", {{"cmd", "cargo test"}})},
                           now - 60);
    auto oldFresh = rollout("oldfresh", {turnEvent("task_started")}, now - 600);
    auto stale = rollout("stale", {turnEvent("task_started")}, now - 7200);
    db.thread("complete", complete.string(), now - 600, "Fix the login page");
    db.thread("running", running.string(), now - 700, "", "/home/me/engine", 0, "");
    db.thread("oldfresh", oldFresh.string(), now - 3 * 3600, "Old but busy");
    db.thread("stale", stale.string(), now - 3 * 3600 - 1, "Stale");
    db.thread("archived", complete.string(), now - 10, "Archived", "/x", 1);
    db.thread("nofile", (root / "gone.jsonl").string(), now - 10, "No rollout");

    std::vector<std::string> processes;
    CodexThreads codex(root, log, [&] { return processes; });
    // Without a process named codex or codex-…, nothing runs.
    for (auto list : {std::vector<std::string>{}, {"codexx", "my-codex", "node", "Codex"}}) {
        processes = list;
        auto t = tasks(codex);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].id, "codex:complete");
        EXPECT_EQ(t[0].phase, AgentPhase::idle);
        EXPECT_FALSE(t[0].detail);
        EXPECT_NEAR(t[0].since.timeIntervalSinceReferenceDate, dateFromUnixSeconds(now - 600).timeIntervalSinceReferenceDate, 0.01);
        EXPECT_EQ(t[1].id, "codex:running");
        EXPECT_EQ(t[1].phase, AgentPhase::idle);
        EXPECT_EQ(t[1].title, "engine");  // no title: the project
    }
    for (auto list : {std::vector<std::string>{"bash", "codex"}, {"codex-x86_64-un"}}) {
        processes = list;
        auto t = tasks(codex);
        ASSERT_EQ(t.size(), 3u) << list.back();
        EXPECT_EQ(t[1].phase, AgentPhase::running) << list.back();
    }
    auto t = tasks(codex);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].id, "codex:running");
    EXPECT_EQ(t[1].phase, AgentPhase::running);
    EXPECT_EQ(t[1].detail, "命令 · cargo test");
    EXPECT_NEAR(t[1].since.timeIntervalSinceReferenceDate, dateFromUnixSeconds(started).timeIntervalSinceReferenceDate, 0.01);
    EXPECT_EQ(t[2].id, "codex:oldfresh");  // not recent, but running on a fresh rollout
    EXPECT_EQ(t[2].phase, AgentPhase::running);
    EXPECT_EQ(t[2].detail, "思考中");
    // No started_at: the line's own time stamp.
    EXPECT_NEAR(t[2].since.timeIntervalSinceReferenceDate, parseISO8601Date("2026-01-02T03:04:05.123Z")->timeIntervalSinceReferenceDate, 0.001);
    EXPECT_TRUE(logged.empty());
}

TEST_F(CodexThreadsTest, ToolDetailOfTheCurrentTurn) {
    struct Case {
        json payload;
        std::optional<std::string> detail;
    };
    auto fn = [](const std::string& name, json args) {
        return json{{"type", "function_call"}, {"name", name}, {"arguments", args.is_string() ? args : json(args.dump())}};
    };
    const Case cases[] = {
        {fn("shell", {{"command", {"bash", "-lc", "npm run build"}}}), "命令 · npm run build"},
        {fn("shell", {{"command", {"git", "status"}}}), "命令 · git status"},
        {fn("shell", {{"command", {"git", "status", "--short"}}}), "命令 · git status --short"},
        {fn("exec_command", {{"cmd", "  ls -la  "}, {"command", "ignored"}}), "命令 · ls -la"},
        {fn("local_shell", {{"command", "make"}}), "命令 · make"},
        {fn("exec_command", {{"cmd", "   "}}), "命令"},
        {fn("view_image", {{"path", "/a.png"}}), "view_image"},
        {fn("apply_patch", {{"input", "*** Begin Patch"}}), "改文件"},
        {fn("write_stdin", {{"chars", "y"}}), std::nullopt},
        {fn("update_plan", {{"plan", json::array()}}), std::nullopt},
        {{{"type", "custom_tool_call"}, {"name", "exec"}, {"input", "run {cmd: \"cargo fmt\", tty: true}"}}, "命令 · cargo fmt"},
        {{{"type", "custom_tool_call"}, {"name", "exec"}, {"input", "cmd: \"\" then cmd:\t\"two\""}}, "命令 · two"},
        {{{"type", "custom_tool_call"}, {"name", "exec"}, {"input", "no command here"}}, "命令"},
        {{{"type", "custom_tool_call"}, {"name", "exec"}, {"arguments", "{}"}, {"input", "cmd: \"x\""}}, "命令"},
        {fn("shell", json("not json")), "命令"},
        {{{"type", "function_call_output"}, {"name", "shell"}}, std::nullopt},
        {{{"type", "function_call"}, {"name", 3}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codexToolDetail(c.payload), c.detail) << c.payload;

    // A very long input line is scanned without blowing the stack.
    std::string longInput = std::string(2'000'000, 'a') + " cmd: \"" + std::string(100'000, 'b') + "\"";
    EXPECT_EQ(commandInInput(longInput)->size(), 100'000u);

    // The newest shown call of the turn: write_stdin is passed over for the exec_command before it;
    // a call from before the newest turn event is never shown.
    auto path = rollout("r",
                        {call("exec_command", {{"cmd", "old turn"}}), turnEvent("task_started", now - 10),
                         call("exec_command", {{"cmd", "pytest"}}), call("write_stdin", {{"chars", "q"}})},
                        now - 5);
    CodexThreads codex(root, log);
    auto info = codex.rolloutInfo(path, *modificationDate(path));
    EXPECT_TRUE(info.running);
    EXPECT_EQ(info.lastTool, "命令 · pytest");
    auto fresh = rollout("f", {call("exec_command", {{"cmd", "old turn"}}), turnEvent("task_started", now - 10)}, now - 5);
    EXPECT_FALSE(codex.rolloutInfo(fresh, *modificationDate(fresh)).lastTool);
}

TEST_F(CodexThreadsTest, UsageFromTheNewestRolloutWithRateLimits) {
    double later = now + 3600;
    {
        auto u = codexUsageFromRolloutRateLimits(limits(12, 300, 40, 10080, later), dateFromUnixSeconds(now));
        ASSERT_TRUE(u && u->session && u->weekly);
        EXPECT_EQ(u->session->percent, 12);
        EXPECT_EQ(u->weekly->percent, 40);
        EXPECT_NEAR(u->weekly->resetsAt->timeIntervalSinceReferenceDate, dateFromUnixSeconds(later).timeIntervalSinceReferenceDate, 1e-6);
    }
    {
        json l = limits(12, 300, 40, 10080, later);
        l["secondary"]["resets_at"] = now - 1;  // passed: 0 % and no reset
        auto u = codexUsageFromRolloutRateLimits(l, dateFromUnixSeconds(now));
        EXPECT_EQ(u->weekly, (UsageWindow{0, std::nullopt}));
        l["primary"].erase("window_minutes");  // no length: weekly, replaced by the secondary
        u = codexUsageFromRolloutRateLimits(l, dateFromUnixSeconds(now));
        EXPECT_FALSE(u->session);
        EXPECT_FALSE(codexUsageFromRolloutRateLimits(json::object(), dateFromUnixSeconds(now)));
    }

    std::filesystem::create_directories(root);
    StateDatabase db(root / "state_5.sqlite");
    // Newest thread: a rollout without limits, and one whose limits are null.
    auto newest = rollout("newest", {turnEvent("task_complete"), tokenCount(nullptr)}, now - 30);
    auto older = rollout("older", {tokenCount(limits(70, 300, 20, 10080, later)), turnEvent("task_complete")}, now - 4000);
    auto oldest = rollout("oldest", {tokenCount(limits(99, 300, 99, 10080, later))}, now - 9000);
    db.thread("newest", newest.string(), now - 30);
    db.thread("older", older.string(), now - 5 * 3600);
    db.thread("oldest", oldest.string(), now - 6 * 3600);
    CodexThreads codex(root, log);
    auto t = tasks(codex);
    ASSERT_EQ(t.size(), 1u);
    ASSERT_TRUE(codex.usage());
    EXPECT_EQ(codex.usage()->session->percent, 70);

    // Usage survives a snapshot without threads.
    db.exec("DELETE FROM threads");
    EXPECT_TRUE(tasks(codex).empty());
    EXPECT_EQ(codex.usage()->session->percent, 70);
}

TEST_F(CodexThreadsTest, DatabaseFailuresGiveNoTasksAndOneLogLine) {
    std::filesystem::create_directories(root);
    {
        StateDatabase db(root / "state_1.sqlite", "CREATE TABLE threads (id TEXT, rollout_path TEXT)");
    }
    CodexThreads codex(root, log);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tasks(codex).empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("live activity: Codex database query failed (no such column: ")) << logged[0];

    writeText(root / "state_2.sqlite", "this is not a database at all, just text that is long enough......");
    EXPECT_TRUE(CodexThreads(root, log).tasks(30).empty());
}

// Codex writes while the host reads: committed rows are read at once in WAL mode; a writer
// that holds the lock of a rollback journal costs the busy time-out, not a hang.
TEST_F(CodexThreadsTest, WritersNeverHoldASnapshotUp) {
    std::filesystem::create_directories(root);
    auto path = rollout("r", {turnEvent("task_complete")}, now - 30);
    StateDatabase writer(root / "state_3.sqlite", kSchema, true);
    writer.thread("committed", path.string(), now - 60, "Committed");
    writer.exec("BEGIN IMMEDIATE");
    writer.thread("pending", path.string(), now - 10, "Pending");
    CodexThreads codex(root, log);
    auto started = std::chrono::steady_clock::now();
    auto t = tasks(codex);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].title, "Committed");
    writer.exec("COMMIT");
    EXPECT_EQ(tasks(codex).size(), 2u);

    TempDir other;
    StateDatabase locked(other / "state_1.sqlite");
    locked.thread("x", path.string(), now - 10);
    locked.exec("BEGIN EXCLUSIVE");
    locked.exec("UPDATE threads SET title = 'changing'");
    CodexThreads blocked(other.path(), log);
    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(blocked.tasks(30).empty());
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(2));
    locked.exec("ROLLBACK");
}

// A folder name can never add URI parameters that would open the database for writing.
TEST_F(CodexThreadsTest, DatabaseIsOpenedReadOnlyWhateverItsPath) {
    EXPECT_EQ(readOnlyDatabaseURI("/a b/state_1.sqlite"), "file:///a%20b/state_1.sqlite?mode=ro");
    EXPECT_EQ(readOnlyDatabaseURI("/x?mode=rwc&cache=shared#/state_1.sqlite"),
              "file:///x%3Fmode%3Drwc%26cache%3Dshared%23/state_1.sqlite?mode=ro");
    auto home = dir / "home?mode=rwc#x";
    std::filesystem::create_directories(home);
    auto path = rollout("r", {turnEvent("task_complete")}, now - 30);
    {
        StateDatabase db(home / "state_1.sqlite");
        db.thread("t", path.string(), now - 10, "Title 100%");
    }
    auto before = readText(home / "state_1.sqlite");
    CodexThreads codex(home, log);
    auto t = tasks(codex);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].title, "Title 100%");
    EXPECT_EQ(readText(home / "state_1.sqlite"), before);
    EXPECT_FALSE(std::filesystem::exists(home / "state_1.sqlite-journal"));
}

namespace {

// In a child process before it runs anything as `uid` (its group the same number, no others);
// without a uid the child stays this process's user.
void becomeUser(std::optional<uid_t> uid) {
    if (!uid) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) {
        ::_exit(126);
    }
}

// Everything the descriptor gives until its end or `stopAt`, waiting at most `timeout` in all.
std::string readFrom(int fd, std::chrono::seconds timeout, std::optional<char> stopAt = std::nullopt) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!(stopAt && text.find(*stopAt) != std::string::npos)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The Codex stand-in, run from `executable` as `uid`; ready once it has set its dumpable flag.
class CodexStandIn {
public:
    CodexStandIn(const std::filesystem::path& executable, std::optional<uid_t> uid, bool dumpable) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            becomeUser(uid);
            ::execl(executable.c_str(), executable.c_str(), dumpable ? "--dumpable" : nullptr, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        ready_ = pid_ > 0 && readFrom(out[0], std::chrono::seconds(30), '\n') == "ready\n";
        ::close(out[0]);
    }
    ~CodexStandIn() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    CodexStandIn(const CodexStandIn&) = delete;
    CodexStandIn& operator=(const CodexStandIn&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// What `work` answers in a child process that runs as `uid`.
std::string answerAs(std::optional<uid_t> uid, const std::function<std::string()>& work) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "<no pipe>";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        becomeUser(uid);
        std::string answer = work();
        for (size_t at = 0; at < answer.size();) {
            ssize_t n = ::write(out[1], answer.data() + at, answer.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer = readFrom(out[0], std::chrono::seconds(60));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "<child failed>";
}

}  // namespace

// Release builds of Codex make themselves non-dumpable, after which the kernel keeps their exe
// link even from their own user. The watcher and the stand-in run as a user without root's
// reach (nobody, when the test runs as root), the stand-in under a name the kernel cuts.
TEST_F(CodexThreadsTest, ANonDumpableCodexOfTheSameUserRuns) {
    const bool asRoot = ::geteuid() == 0;
    const std::optional<uid_t> watcher = asRoot ? std::optional<uid_t>(65534) : std::nullopt;
    const std::string name = "codex-x86_64-unknown-linux-musl";
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::copy_file(CODEX_STANDIN, dir / "bin" / name);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto path = rollout("r", {turnEvent("task_started", now - 30), call("exec_command", {{"cmd", "make"}})}, now - 5);
    {
        StateDatabase db(root / "state_1.sqlite");
        db.thread("t", path.string(), now - 5, "Build");
    }
    auto watch = [&] {
        return answerAs(watcher, [&] {
            auto names = runningProcessNames();
            bool named = std::find(names.begin(), names.end(), name) != names.end();
            auto t = CodexThreads(root).tasks(30, dateFromUnixSeconds(now));
            std::string phase = t.empty() ? "none" : t[0].phase == AgentPhase::running ? "running" : "idle";
            return phase + (named ? " named" : "");
        });
    };
    EXPECT_EQ(watch(), "idle");

    struct Case {
        const char* what;
        std::optional<uid_t> user;
        bool dumpable;
        std::string seen;
    };
    std::vector<Case> cases = {
        {"non-dumpable, same user", watcher, false, "running named"},
        {"dumpable, same user", watcher, true, "running named"},
    };
    if (asRoot) cases.push_back({"another user's", 65533, false, "idle"});
    for (const auto& c : cases) {
        CodexStandIn codexProcess(dir / "bin" / name, c.user, c.dumpable);
        ASSERT_TRUE(codexProcess.ready()) << c.what;
        EXPECT_EQ(watch(), c.seen) << c.what;
    }
}
