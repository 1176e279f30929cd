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
    EXPECT_NE(text.find("name\\twith\\x1b[31m colour\\x7f and \\xff bytes \xe4\xb8\xad\n"), std::string::npos);
}

// What a terminal would act on comes out as visible escapes; other text, in any script, stays.
TEST(ConnectionLogEscape, LeavesNothingATerminalActsOn) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text and backslashes", "plain C:\\path text", "plain C:\\path text"},
        {"C0 controls and DEL", "a\nb\rc\td\x1b[2J\x07\x7f", "a\\nb\\rc\\td\\x1b[2J\\x07\\x7f"},
        {"next line U+0085", "Eve\xc2\x85host quit", "Eve\\u0085host quit"},
        {"control sequence introducer U+009B", "Eve\xc2\x9b" "2J", "Eve\\u009b2J"},
        {"first and last C1", "\xc2\x80.\xc2\x9f", "\\u0080.\\u009f"},
        {"right-to-left override U+202E", "Eve\xe2\x80\xaegnp.exe", "Eve\\u202egnp.exe"},
        {"embeddings and isolates", "\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202d\\u2066\\u2069"},
        {"direction marks", "\xe2\x80\x8e.\xe2\x80\x8f.\xd8\x9c", "\\u200e.\\u200f.\\u061c"},
        {"line and paragraph separators and a mark", "A\xe2\x80\xa8" "B\xe2\x80\xa9" "C\xe2\x80\x8f" "D",
         "A\\u2028B\\u2029C\\u200fD"},
        {"neighbours of the controls", "\xc2\xa0\xd8\x9b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xaa",
         "\xc2\xa0\xd8\x9b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xaa"},
        {"a lone byte", "a\xff" "b", "a\\xffb"},
        {"a raw C1 byte", "a\x9b" "2J", "a\\x9b2J"},
        {"a cut sequence", "\xe4\xb8", "\\xe4\\xb8"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"Chinese and emoji", "王的手机 \xf0\x9f\x93\xb1", "王的手机 \xf0\x9f\x93\xb1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectionLog::escape(c.text), c.escaped) << c.name;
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

// A line that cannot be written is said once on standard error and to the observer, with why;
// again only when the cause changes; once when lines land again. An observer that comes later
// hears a failure that stands at once. connections.log is made a full device (/dev/full), a
// folder, and a file again: causes that hold for root too.
TEST_F(ConnectionLogFiles, SaysWhenItsLinesCannotBeWrittenOnlyWhenThatChanges) {
    namespace fs = std::filesystem;
    ConnectionLog log(folder());
    fs::create_directories(folder());
    std::vector<std::optional<std::string>> heard;  // on the log's queue; read after its sync
    log.observeWriting([&](const std::optional<std::string>& failure) { heard.push_back(failure); });
    const std::optional<std::string> full = "No space left on device", folderInstead = "Is a directory", none;
    struct Step {
        const char* file;  // "full", "folder" or "file"
        int lines;
        std::vector<std::optional<std::string>> said;
    };
    const Step steps[] = {
        {"full", 2, {full}}, {"full", 1, {}},   {"folder", 1, {folderInstead}},
        {"file", 2, {none}}, {"file", 1, {}},   {"full", 1, {full}},
    };
    int written = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.file);
        fs::remove_all(log.fileURL());
        std::string kind = step.file;
        if (kind == "full") fs::create_symlink("/dev/full", log.fileURL());
        if (kind == "folder") fs::create_directory(log.fileURL());
        heard.clear();
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < step.lines; ++i) log.write("line " + std::to_string(++written));
        (void)log.lastLineAfterPending();
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(heard, step.said);
        std::string expected;
        for (auto& failure : step.said) expected += log.writingLine(failure) + "\n";
        EXPECT_EQ(errors, expected);
        if (kind == "file") {
            auto text = readText(log.fileURL());
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), step.lines);
        }
    }
    EXPECT_EQ(log.writingLine(full), "cannot write the connection log " + log.fileURL().string() +
                                         ": No space left on device; its lines are lost until it can be written again");
    EXPECT_EQ(log.writingLine(none), "the connection log " + log.fileURL().string() + " is written again");

    std::optional<std::string> late;
    bool lateHeard = false;
    log.observeWriting([&](const std::optional<std::string>& failure) {
        lateHeard = true;
        late = failure;
    });
    (void)log.lastLineAfterPending();
    EXPECT_TRUE(lateHeard);
    EXPECT_EQ(late, full);
}
