#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentFiles.hpp"
#include "LumetraHost/Agents/ClaudeSessions.hpp"

using namespace lumetra;
using namespace lumetra::test;
using nlohmann::json;

namespace {

class ClaudeSessionsTest : public ::testing::Test {
protected:
    void session(const std::string& file, json body) { writeText(root / "sessions" / file, body.dump()); }
    void transcript(const std::string& id, const std::vector<json>& lines, const std::string& project = "-home-me-app") {
        std::string text;
        for (const auto& l : lines) text += l.dump() + "\n";
        writeText(root / "projects" / project / (id + ".jsonl"), text);
    }
    const AgentTask* find(const std::vector<AgentTask>& tasks, const std::string& id) {
        for (const auto& t : tasks) {
            if (t.id == "claude:" + id) return &t;
        }
        return nullptr;
    }
    static json assistant(std::vector<json> content) {
        return {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}};
    }
    static json toolUse(const std::string& name, json input) {
        return {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", name}, {"input", input}};
    }

    TempDir dir;
    std::filesystem::path root = dir / "claude";
    LiveChild live;
};

}  // namespace

TEST_F(ClaudeSessionsTest, LivenessAndPidRulesDecideWhichSessionsShow) {
    int pid = live.pid();
    session("live.json", {{"pid", pid}, {"sessionId", "live"}, {"cwd", "/home/me/app"}});
    session("dead.json", {{"pid", deadPID()}, {"sessionId", "dead"}, {"status", "busy"}});
    session("spare.json", {{"pid", pid}, {"sessionId", "spare"}, {"spare", true}});
    session("zero.json", {{"pid", 0}, {"sessionId", "zero"}});
    session("minus.json", {{"pid", -1}, {"sessionId", "minus"}});
    session("huge.json", {{"pid", 4294967297LL}, {"sessionId", "huge"}});
    session("fraction.json", {{"pid", pid + 0.5}, {"sessionId", "fraction"}});
    session("text.json", {{"pid", std::to_string(pid)}, {"sessionId", "text"}});
    session("noid.json", {{"pid", pid}, {"sessionId", 7}});
    session("other.txt", {{"pid", pid}, {"sessionId", "other"}});
    writeText(root / "sessions/broken.json", "{\"pid\": ");
    writeText(root / "sessions/array.json", "[1,2]");
    session("init.json", {{"pid", 1}, {"sessionId", "init"}});  // another user's process: alive (EPERM)
    session("float.json", {{"pid", static_cast<double>(pid)}, {"sessionId", "float"}});

    ClaudeSessions sessions(root);
    auto tasks = sessions.tasks();
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"claude:float", "claude:init", "claude:live"}));
    auto* t = find(tasks, "live");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->agent, AgentKind::claude);
    EXPECT_EQ(t->phase, AgentPhase::idle);
    EXPECT_EQ(t->title, "app");
    EXPECT_EQ(t->project, "app");
    EXPECT_FALSE(t->detail);

    EXPECT_TRUE(ClaudeSessions(dir / "nothing").tasks().empty());
}

TEST_F(ClaudeSessionsTest, PhaseWaitingTextsAndSince) {
    struct Case {
        json extra;
        AgentPhase phase;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {{{"status", "busy"}}, AgentPhase::running, "思考中"},
        {{{"status", "busy"}, {"waitingFor", "  \n "}}, AgentPhase::running, "思考中"},
        {{{"status", "busy"}, {"waitingFor", "input needed"}}, AgentPhase::waiting, "等你回复"},
        {{{"waitingFor", "dialog open"}}, AgentPhase::waiting, "等你确认"},
        {{{"waitingFor", " sandbox request "}}, AgentPhase::waiting, "等你批准沙箱权限"},
        {{{"waitingFor", "goal proposal"}}, AgentPhase::waiting, "等你确认目标"},
        {{{"waitingFor", "something new"}}, AgentPhase::waiting, "等你处理"},
        {{{"status", "idle"}}, AgentPhase::idle, std::nullopt},
        {{{"status", "Busy"}}, AgentPhase::idle, std::nullopt},
        {{{"waitingFor", 3}, {"status", "busy"}}, AgentPhase::running, "思考中"},
    };
    for (const auto& c : cases) {
        json body = {{"pid", live.pid()}, {"sessionId", "s"}, {"cwd", "/w/p"}, {"statusUpdatedAt", 1767323045250LL}};
        body.update(c.extra);
        session("s.json", body);
        auto tasks = ClaudeSessions(root).tasks();
        ASSERT_EQ(tasks.size(), 1u) << c.extra;
        EXPECT_EQ(tasks[0].phase, c.phase) << c.extra;
        EXPECT_EQ(tasks[0].detail, c.detail) << c.extra;
        EXPECT_DOUBLE_EQ(tasks[0].since.timeIntervalSinceReferenceDate, 1767323045.25 - Date::unixSecondsAtReferenceDate);
    }

    // Without statusUpdatedAt the session file's modification date is the time.
    session("s.json", {{"pid", live.pid()}, {"sessionId", "s"}});
    setModified(root / "sessions/s.json", 1767000000);
    auto tasks = ClaudeSessions(root).tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_DOUBLE_EQ(tasks[0].since.timeIntervalSinceReferenceDate, 1767000000 - Date::unixSecondsAtReferenceDate);
}

TEST_F(ClaudeSessionsTest, ToolDetailsOfTheNewestAssistantEntry) {
    struct Case {
        std::string name;
        json input;
        std::string detail;
    };
    const Case cases[] = {
        {"Bash", {{"command", "npm test"}, {"description", "Run the tests"}}, "Bash · Run the tests"},
        {"Bash", {{"command", "npm test"}, {"description", "  "}}, "Bash · npm test"},
        {"Read", {{"file_path", "/a/b/notes.txt"}}, "Read · notes.txt"},
        {"MultiEdit", {{"file_path", "/a/b/main.cpp"}}, "MultiEdit · main.cpp"},
        {"Grep", {{"pattern", "TODO"}}, "Grep · TODO"},
        {"WebFetch", {{"url", "https://docs.example.org/a?b"}}, "WebFetch · docs.example.org"},
        {"WebFetch", {{"url", "not a url"}}, "WebFetch"},
        {"WebSearch", {{"query", "icu grapheme"}}, "WebSearch · icu grapheme"},
        {"Task", {{"description", "Explore"}}, "Task · Explore"},
        {"mcp__github__create_issue", {{"title", "x"}}, "create_issue"},
        {"TodoWrite", {{"todos", json::array()}}, "TodoWrite"},
        {"Read", json::array(), "Read"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claudeToolDetail(c.name, c.input.is_object() ? c.input : json::object()), c.detail) << c.name;
    }

    session("s.json", {{"pid", live.pid()}, {"sessionId", "s"}, {"status", "busy"}});
    transcript("s", {assistant({toolUse("Bash", {{"command", "ls"}})}),
                     {{"type", "user"}, {"message", {{"content", "ok"}}}},
                     assistant({{{"type", "text"}, {"text", "Reading"}}, toolUse("Bash", {{"command", "make"}}),
                                toolUse("Read", {{"file_path", "/a/b/notes.txt"}})})});
    ClaudeSessions sessions(root);
    EXPECT_EQ(sessions.tasks().at(0).detail, "Read · notes.txt");

    // A newest entry of only text hides the older tool call.
    transcript("s", {assistant({toolUse("Bash", {{"command", "ls"}})}),
                     assistant({{{"type", "text"}, {"text", "Done."}}})});
    setModified(sessions.transcriptURL("s").value(), unixNow() + 5);
    EXPECT_EQ(sessions.tasks().at(0).detail, "思考中");
}

TEST_F(ClaudeSessionsTest, TitlesFromNameCustomTitleOrLastPromptClipped) {
    session("s.json", {{"pid", live.pid()}, {"sessionId", "s"}, {"cwd", "/home/me/proj"}});
    ClaudeSessions sessions(root);
    EXPECT_EQ(sessions.tasks().at(0).title, "proj");  // no transcript

    const std::string prompt = "Please refactor the session watcher and add tests";
    transcript("s", {{{"type", "last-prompt"}, {"lastPrompt", prompt}, {"sessionId", "s"}},
                     assistant({toolUse("Bash", {{"command", "ls"}})})});
    auto path = sessions.transcriptURL("s").value();
    setModified(path, 1767000000);
    EXPECT_EQ(sessions.tasks().at(0).title, "Please refactor the session…");

    // A custom title added later wins at the next snapshot (the transcript changed).
    auto lines = readText(path);
    writeText(path, lines + json({{"type", "custom-title"}, {"customTitle", " Watcher 👨‍👩‍👧‍👦 "}}).dump() + "\n" +
                        json({{"type", "last-prompt"}, {"lastPrompt", "newer prompt"}}).dump() + "\n");
    setModified(path, 1767000001);
    EXPECT_EQ(sessions.tasks().at(0).title, "Watcher 👨‍👩‍👧‍👦");

    // Cached by modification date: a change that keeps the date is not seen.
    writeText(path, json({{"type", "custom-title"}, {"customTitle", "Other"}}).dump() + "\n");
    setModified(path, 1767000001);
    EXPECT_EQ(sessions.tasks().at(0).title, "Watcher 👨‍👩‍👧‍👦");

    session("s.json", {{"pid", live.pid()}, {"sessionId", "s"}, {"name", "  My name  "}});
    EXPECT_EQ(sessions.tasks().at(0).title, "My name");
}

TEST_F(ClaudeSessionsTest, TranscriptsAreFoundInAnyProjectAndUnsafeIdsNeverBecomePaths) {
    transcript("abc", {{{"type", "custom-title"}, {"customTitle", "T"}}}, "-other-project");
    ClaudeSessions sessions(root);
    EXPECT_EQ(sessions.transcriptURL("abc"), root / "projects/-other-project/abc.jsonl");
    EXPECT_EQ(sessions.transcriptInfo("abc").title, "T");

    // A transcript outside the projects folder, reachable by a crafted id.
    writeText(dir / "secret.jsonl", json({{"type", "custom-title"}, {"customTitle", "leaked"}}).dump() + "\n");
    for (const std::string& id : std::vector<std::string>{"../../secret", "../secret", "a/b", std::string("abc\0x", 5), "..", ""}) {
        EXPECT_FALSE(isSafeSessionID(id)) << id;
        EXPECT_FALSE(sessions.transcriptURL(id)) << id;
        EXPECT_FALSE(sessions.transcriptInfo(id).title) << id;
    }
    session("evil.json", {{"pid", live.pid()}, {"sessionId", "../../secret"}, {"cwd", "/x/y"}});
    auto tasks = sessions.tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].title, "y");
}

// The walk reads only the window and stops early; a transcript far larger than the window
// still gives the newest entries.
TEST_F(ClaudeSessionsTest, LongTranscriptIsReadFromItsTail) {
    std::string big;
    std::string filler = json({{"type", "user"}, {"message", {{"content", std::string(1000, 'x')}}}}).dump() + "\n";
    big += json({{"type", "custom-title"}, {"customTitle", "Old title"}}).dump() + "\n";
    while (big.size() < 3 * ClaudeSessions::tailBytes) big += filler;
    big += json({{"type", "last-prompt"}, {"lastPrompt", "recent"}}).dump() + "\n";
    big += assistant({toolUse("Grep", {{"pattern", "x"}})}).dump() + "\n";
    writeText(root / "projects/p/s.jsonl", big);
    ClaudeSessions sessions(root);
    auto info = sessions.transcriptInfo("s");
    EXPECT_EQ(info.title, "recent");  // the custom title lies before the window
    EXPECT_EQ(info.lastTool, "Grep · x");
}
