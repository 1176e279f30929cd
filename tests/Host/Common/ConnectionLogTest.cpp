#include <regex>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;

namespace {
class ConnectionLogFiles : public test::TempHome {
protected:
    std::filesystem::path folder() const { return root / "state" / "Lumetra"; }
};
}  // namespace

TEST_F(ConnectionLogFiles, FirstLineCreatesFolderAndFile) {
    ConnectionLog log(folder());
    log.write("pairing key expired unused");
    auto last = log.lastLineAfterPending();
    ASSERT_TRUE(last);
    std::string text = readText(log.fileURL());
    EXPECT_EQ(text, *last + "\n");
    std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) pairing key expired unused\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(modeOf(folder()), 0700u);
}

TEST_F(ConnectionLogFiles, TimestampCarriesTheZoneOffset) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ConnectionLog utc(folder());
    auto moment = Clock::WallTime(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z
    EXPECT_EQ(utc.timestamp(moment), "2027-01-15T08:00:00Z");
    ::setenv("TZ", "XYZ-5:30", 1);
    ::tzset();
    EXPECT_EQ(utc.timestamp(moment), "2027-01-15T13:30:00+05:30");
    ::setenv("TZ", "XYZ+3", 1);
    ::tzset();
    EXPECT_EQ(utc.timestamp(moment), "2027-01-15T05:00:00-03:00");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(ConnectionLogFiles, RotatesOnlyPastOneMebibyte) {
    ConnectionLog log(folder());
    std::filesystem::create_directories(folder());
    writeText(log.previousFileURL(), "older generation\n");
    writeText(log.fileURL(), std::string(ConnectionLog::rotationSize - 1, 'x') + "\n");  // exactly 1 MiB

    log.write("appended");
    log.lastLineAfterPending();
    std::string full = readText(log.fileURL());
    EXPECT_GT(full.size(), ConnectionLog::rotationSize) << "a file of exactly 1 MiB is appended to";
    EXPECT_TRUE(full.ends_with(" appended\n"));
    EXPECT_EQ(readText(log.previousFileURL()), "older generation\n");

    log.write("starts the new file");
    auto last = log.lastLineAfterPending();
    EXPECT_EQ(readText(log.previousFileURL()).substr(0, 10), std::string(10, 'x'));
    EXPECT_NE(readText(log.previousFileURL()).find("appended\n"), std::string::npos);
    std::string fresh = readText(log.fileURL());
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
    EXPECT_EQ(fresh, *last + "\n");
    EXPECT_TRUE(last->ends_with(" starts the new file"));
}

TEST_F(ConnectionLogFiles, LastLine) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"only line feeds", "\n\n", std::nullopt},
        {"two trailing line feeds", "a host quit\nb started\n\n", "b started"},
        {"no final line feed", "a\nb host quit", "b host quit"},
        {"invalid UTF-8", "a\n\xff\xfe\n", std::nullopt},
        {"multibyte", "a\n\xe4\xb8\xad\xe6\x96\x87\n", "\xe4\xb8\xad\xe6\x96\x87"},
    };
    for (const auto& c : cases) {
        ConnectionLog log(folder());
        std::filesystem::remove(log.fileURL());
        if (c.content) writeText(log.fileURL(), *c.content);
        EXPECT_EQ(log.lastLineAfterPending(), c.expected) << c.name;
    }
}

TEST_F(ConnectionLogFiles, OutsideTextCannotForgeALine) {
    ConnectionLog log(folder());
    log.write("removed paired phone Eve\n2026-12-18T10:00:00Z host quit (dev-1)");
    log.write("name\twith\x1b[31m colour\x7f and \xff bytes \xe4\xb8\xad");
    log.lastLineAfterPending();
    std::string text = readText(log.fileURL());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("Eve\\n2026-12-18T10:00:00Z host quit (dev-1)\n"), std::string::npos);
    EXPECT_NE(text.find("name\\twith\\x1b[31m colour\\x7f and \xef\xbf\xbd bytes \xe4\xb8\xad\n"), std::string::npos);
    EXPECT_EQ(ConnectionLog::escape("plain C:\\path text"), "plain C:\\path text");
}

TEST_F(ConnectionLogFiles, LinesKeepTheOrderOfTheCalls) {
    ConnectionLog log(folder());
    for (int i = 0; i < 200; ++i) log.write("line " + std::to_string(i));
    EXPECT_TRUE(log.lastLineAfterPending()->ends_with(" line 199"));
    std::string text = readText(log.fileURL());
    size_t previous = 0;
    for (int i = 0; i < 200; ++i) {
        size_t at = text.find(" line " + std::to_string(i) + "\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, previous);
        previous = at;
    }
}
