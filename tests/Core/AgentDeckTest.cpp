#include <gtest/gtest.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "LumetraCore/AgentDeck.hpp"

using namespace lumetra;
using nlohmann::json;

namespace {

AgentDeckState sample() {
    AgentDeckState state;
    state.tasks = {
        {"a", AgentKind::claude, "Fix the build", "host", AgentPhase::running, std::nullopt, Date{788918400.25}},
        {"b", AgentKind::codex, "Tests", "phone", AgentPhase::waiting, "needs approval", Date{788918401.5}},
    };
    state.running = 1;
    state.waiting = 1;
    state.claude = AgentUsage{UsageWindow{42.5, Date{788925600}}, UsageWindow{7, std::nullopt}};
    state.codex = AgentUsage{std::nullopt, UsageWindow{99.9, std::nullopt}};
    state.updatedAt = Date{788918402.123456789};
    return state;
}

std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace

TEST(AgentDeck, EmptyEncodesOnlyTheRequiredKeys) {
    auto state = AgentDeckState::empty(Date{1000.5});
    json j = state.toJSON();
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"idle", "running", "tasks", "updatedAt", "waiting"}));
    EXPECT_EQ(j, json::parse(R"({"tasks":[],"running":0,"waiting":0,"idle":0,"updatedAt":1000.5})"));
    EXPECT_FALSE(state.hasWork());
    EXPECT_GT(AgentDeckState::empty().updatedAt, Date{788918400});  // now is after 2026
}

TEST(AgentDeck, EncodesTheExternalForm) {
    json j = sample().toJSON();
    EXPECT_EQ(j, json::parse(R"({
        "tasks":[
          {"id":"a","agent":"claude","title":"Fix the build","project":"host","phase":"running","since":788918400.25},
          {"id":"b","agent":"codex","title":"Tests","project":"phone","phase":"waiting","detail":"needs approval",
           "since":788918401.5}],
        "running":1,"waiting":1,"idle":0,
        "claude":{"session":{"percent":42.5,"resetsAt":788925600},"weekly":{"percent":7}},
        "codex":{"weekly":{"percent":99.9}},
        "updatedAt":788918402.123456789})"));
}

TEST(AgentDeck, RoundTripsExactly) {
    auto state = sample();
    auto decoded = AgentDeckState::decode(asBytes(state.jsonText()));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, state);
}

TEST(AgentDeck, DecodesLeniently) {
    auto decoded = AgentDeckState::decode(asBytes(R"({
        "tasks":[{"id":"a","agent":"codex","title":"t","project":"p","phase":"idle","since":5,"detail":null,"x":1}],
        "running":0,"waiting":0,"idle":1.0,"updatedAt":7,"claude":null,
        "codex":{"session":null,"weekly":{"percent":3,"resetsAt":null}},"extra":{"nested":true}})"));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->tasks.at(0).detail, std::nullopt);
    EXPECT_EQ(decoded->tasks.at(0).since, Date{5});
    EXPECT_EQ(decoded->idle, 1);
    EXPECT_EQ(decoded->claude, std::nullopt);
    EXPECT_EQ(decoded->codex, (AgentUsage{std::nullopt, UsageWindow{3, std::nullopt}}));
    EXPECT_FALSE(decoded->hasWork());
}

TEST(AgentDeck, RefusesMalformedStates) {
    const std::string task = R"({"id":"a","agent":"claude","title":"t","project":"p","phase":"running","since":1})";
    auto state = [&](const std::string& tasks, const std::string& rest = R"("running":1,"waiting":0,"idle":0,"updatedAt":1)") {
        return "{\"tasks\":" + tasks + "," + rest + "}";
    };
    auto withTask = [&](const std::string& from, const std::string& to) {
        std::string t = task;
        t.replace(t.find(from), from.size(), to);
        return state("[" + t + "]");
    };
    struct Case {
        std::string json;
        const char* place;  // where the error text points
    };
    const Case cases[] = {
        {withTask(R"("agent":"claude")", R"("agent":"gemini")"), "tasks[0].agent"},
        {withTask(R"("agent":"claude")", R"("agent":"Claude")"), "tasks[0].agent"},
        {withTask(R"("phase":"running")", R"("phase":"done")"), "tasks[0].phase"},
        {withTask(R"("id":"a",)", ""), "tasks[0].id"},
        {withTask(R"("title":"t")", R"("title":null)"), "tasks[0].title"},
        {withTask(R"("since":1)", R"("since":"1")"), "tasks[0].since"},
        {withTask(R"("project":"p")", R"("project":"p","detail":5)"), "tasks[0].detail"},
        {state("[" + task + ",3]"), "tasks[1]"},
        {state("{}"), "tasks"},
        {state("[]", R"("running":1,"waiting":0,"updatedAt":1)"), "idle"},
        {state("[]", R"("running":1.5,"waiting":0,"idle":0,"updatedAt":1)"), "running"},
        {state("[]", R"("running":true,"waiting":0,"idle":0,"updatedAt":1)"), "running"},
        {state("[]", R"("running":18446744073709551615,"waiting":0,"idle":0,"updatedAt":1)"), "running"},
        {state("[]", R"("running":1,"waiting":0,"idle":0)"), "updatedAt"},
        {state("[]", R"("running":1,"waiting":0,"idle":0,"updatedAt":1,"claude":[])"), "claude"},
        {state("[]", R"("running":1,"waiting":0,"idle":0,"updatedAt":1,"codex":{"weekly":{}})"), "codex.weekly.percent"},
        {state("[]", R"("running":1,"waiting":0,"idle":0,"updatedAt":1,"codex":{"session":{"percent":1,"resetsAt":"x"}})"),
         "codex.session.resetsAt"},
        {"[]", "the state"},
        {"{", "not valid JSON"},
    };
    for (const auto& c : cases) {
        auto decoded = AgentDeckState::decode(asBytes(c.json));
        ASSERT_FALSE(decoded.ok()) << c.json;
        EXPECT_NE(decoded.error().find(c.place), std::string::npos) << c.json << " -> " << decoded.error();
    }
}

TEST(AgentDeck, ContentAndSignature) {
    auto a = sample(), b = sample();
    b.updatedAt = Date{1};
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.sameContent(b));
    b.tasks[1].detail.reset();
    EXPECT_FALSE(a.sameContent(b));

    EXPECT_EQ(a.phaseSignature(), "a|running,b|waiting#1/1");
    EXPECT_EQ(AgentDeckState::empty().phaseSignature(), "#0/0");
    // Titles, details, dates, the idle count and usage leave it alone.
    b = a;
    b.tasks[0].title = "other";
    b.tasks[1].detail.reset();
    b.idle = 4;
    b.claude.reset();
    EXPECT_EQ(b.phaseSignature(), a.phaseSignature());
    b.tasks[0].phase = AgentPhase::idle;
    EXPECT_EQ(b.phaseSignature(), "a|idle,b|waiting#1/1");

    AgentDeckState idleOnly;
    idleOnly.idle = 2;
    EXPECT_FALSE(idleOnly.hasWork());
    idleOnly.waiting = 1;
    EXPECT_TRUE(idleOnly.hasWork());
}

// Equal states hash alike, and a state without its optional usage differs from one with empty
// usage (presence enters the hash).
TEST(AgentDeck, Hashing) {
    auto a = sample(), b = sample();
    EXPECT_EQ(std::hash<AgentDeckState>{}(a), std::hash<AgentDeckState>{}(b));
    std::unordered_set<AgentDeckState> states{a, b};
    EXPECT_EQ(states.size(), 1u);
    b.updatedAt = Date{2};
    states.insert(b);
    EXPECT_EQ(states.size(), 2u);
    AgentDeckState withoutUsage = AgentDeckState::empty(Date{1}), withEmptyUsage = withoutUsage;
    withEmptyUsage.claude = AgentUsage{};
    EXPECT_NE(std::hash<AgentDeckState>{}(withoutUsage), std::hash<AgentDeckState>{}(withEmptyUsage));
    EXPECT_EQ(std::unordered_set<AgentTask>(a.tasks.begin(), a.tasks.end()).size(), 2u);
}
