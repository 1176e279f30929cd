// live-activity.json: strict reading, the bad file moved aside, the older layout migrated, 0600.
#include <sys/stat.h>

#include "LiveActivityFixture.hpp"

using namespace lumetra;
using namespace lumetra::test;
using json = nlohmann::json;
using Env = LiveActivityService::PushEnvironment;

namespace {

const char* goodPhone = R"({"enabled":true,"pushToStartToken":"ab","updatedAt":"2026-12-19T05:30:00Z"})";

TEST_F(LiveActivityTest, NoFileStartsEmptyAndTheFirstSaveIsPrivate) {
    start();
    EXPECT_TRUE(store().phones.empty());
    EXPECT_TRUE(store().lanes.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "live-activity.json"));
    registerPhone("phone-a", Env::sandbox, "abcd");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "live-activity.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string text = readText(dir / "live-activity.json");
    EXPECT_LT(text.find("\"lanes\""), text.find("\"phones\""));
    EXPECT_LT(text.find("\"enabled\""), text.find("\"environment\""));
    EXPECT_LT(text.find("\"environment\""), text.find("\"pushToStartToken\""));
    EXPECT_NE(text.find("\n  \"phones\": {"), std::string::npos);  // pretty-printed
    auto reread = LiveActivityStore::decode(text);
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ(reread.value(), store());
}

TEST_F(LiveActivityTest, UnreadableFilesAreMovedAsideWithALogLine) {
    struct Case {
        std::string text;
    } cases[] = {
        {"not json at all"},
        {R"({"lanes":{}})"},                                              // no phones
        {R"({"lanes":{},"phones":{"p":{"enabled":true,"updatedAt":"2026-12-19T05:30:00Z"}}})"},  // no token
        {R"({"lanes":{},"phones":{"p":{"enabled":"yes","pushToStartToken":"","updatedAt":"2026-12-19T05:30:00Z"}}})"},
        {R"({"lanes":{},"phones":{"p":{"enabled":true,"pushToStartToken":"","updatedAt":"2026-12-19T05:30:00.123Z"}}})"},
        {R"({"lanes":{},"phones":{"p":{"enabled":true,"pushToStartToken":"","updatedAt":"2026-12-19T05:30:00Z","environment":"staging"}}})"},
        {R"({"lanes":{"sandbox":{"channelID":5}},"phones":{}})"},
    };
    for (const auto& c : cases) {
        writeText(dir / "live-activity.json.unreadable", "older bad file");
        writeText(dir / "live-activity.json", c.text);
        logLines.clear();
        start();
        EXPECT_TRUE(store().phones.empty()) << c.text;
        EXPECT_FALSE(std::filesystem::exists(dir / "live-activity.json"));
        EXPECT_EQ(readText(dir / "live-activity.json.unreadable"), c.text);
        auto lines = logs();
        ASSERT_FALSE(lines.empty()) << c.text;
        EXPECT_TRUE(lines.front().starts_with("live activity: could not read live-activity.json (")) << lines.front();
        EXPECT_TRUE(lines.front().ends_with("); kept it as live-activity.json.unreadable")) << lines.front();
        settleAll();
        service.reset();
    }
}

TEST_F(LiveActivityTest, OptionalMembersMayBeMissingOrNull) {
    writeText(dir / "live-activity.json",
              std::string(R"({"phones":{"p":)") + goodPhone + R"(,"q":{"enabled":false,"pushToStartToken":"","updatedAt":"2026-12-19T05:30:00Z","environment":null}},"lanes":{"production":{"channelID":null,"activeSince":"2026-12-19T04:00:00Z"}},"extra":1})");
    start();
    auto s = store();
    ASSERT_EQ(s.phones.size(), 2u);
    EXPECT_FALSE(s.phones["p"].environment);
    EXPECT_FALSE(s.lanes["production"].channelID);
    EXPECT_EQ(iso8601(*s.lanes["production"].activeSince), "2026-12-19T04:00:00Z");
}

TEST_F(LiveActivityTest, TheOlderSingleLaneLayoutMigratesAtOnce) {
    struct Case {
        std::string older;
        Env environment;
    } cases[] = {
        {R"("channelID":"abc","channelSandbox":false)", Env::production},
        {R"("channelID":"abc","activeSince":"2026-12-19T04:00:00Z")", Env::sandbox},
    };
    for (const auto& c : cases) {
        writeText(dir / "live-activity.json",
                  R"({"lanes":{"sandbox":{"channelID":"old"}},"phones":{},)" + c.older + "}");
        start();
        auto lane = store().lanes[rawValue(c.environment)];
        EXPECT_EQ(lane.channelID, "abc");
        auto rewritten = json::parse(readText(dir / "live-activity.json"));
        EXPECT_FALSE(rewritten.contains("channelID"));
        EXPECT_FALSE(rewritten.contains("channelSandbox"));
        EXPECT_FALSE(rewritten.contains("activeSince"));
        EXPECT_EQ(rewritten["lanes"][rawValue(c.environment)]["channelID"], "abc");
        service.reset();
    }
    // Older members without a channel stay as they are.
    writeText(dir / "live-activity.json", R"({"lanes":{},"phones":{},"channelSandbox":true})");
    start();
    EXPECT_EQ(store().channelSandbox, true);
    EXPECT_TRUE(store().lanes.empty());
}

}  // namespace

namespace {

TEST(LiveActivityDates, WhatReadsIsWrittenBackInTheSameForm) {
    struct Case {
        const char* text;
        const char* written;  // null: refused
    } cases[] = {
        {"2026-12-19T05:30:00Z", "2026-12-19T05:30:00Z"},
        {"2026-12-19T06:30:00+01:00", "2026-12-19T05:30:00Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59-01:00", nullptr},
        {"2026-12-19T05:30:00.5Z", nullptr},
        {"2026-12-19 05:30:00Z", nullptr},
        {"2026-13-19T05:30:00Z", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = lumetra::parseISO8601(c.text);
        if (!c.written) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(lumetra::iso8601(*parsed), c.written);
    }
}

}  // namespace
