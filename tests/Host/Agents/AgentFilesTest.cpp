#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include "AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentFiles.hpp"

using namespace lumetra;
using namespace lumetra::test;

namespace {

double unixOf(Date d) { return d.timeIntervalSinceReferenceDate + Date::unixSecondsAtReferenceDate; }
using Lines = std::vector<std::string>;

}  // namespace

TEST(AgentFiles, TailLinesReadsOnlyTheWindowAndDropsItsPartialFirstLine) {
    TempDir dir;
    writeText(dir / "small", "one\ntwo\n\nthree");
    EXPECT_EQ(tailLines(dir / "small", 1024), (Lines{"one", "two", "three"}));
    // 12 bytes; a window of 8 starts exactly at "bbb", which is dropped all the same.
    writeText(dir / "big", "aaa\nbbb\nccc\n");
    EXPECT_EQ(tailLines(dir / "big", 8), (Lines{"ccc"}));
    EXPECT_EQ(tailLines(dir / "big", 6), (Lines{"ccc"}));
    EXPECT_EQ(tailLines(dir / "big", 12), (Lines{"aaa", "bbb", "ccc"}));
    writeText(dir / "feeds", "\n\n\n");
    EXPECT_TRUE(tailLines(dir / "feeds", 100).empty());
    EXPECT_TRUE(tailLines(dir / "missing", 100).empty());
    writeText(dir / "bad", "ok\nbad \xff\xfe here\n");
    EXPECT_EQ(tailLines(dir / "bad", 100), (Lines{"ok", "bad \xEF\xBF\xBD\xEF\xBF\xBD here"}));
    // A FIFO with no writer must not hang a snapshot.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(tailLines(dir / "fifo", 100).empty());
}

TEST(AgentFiles, ReadRegularFileRefusesWhatIsNoPlainSmallFileOfTheUser) {
    TempDir dir;
    writeText(dir / "f", "12345");
    EXPECT_EQ(readRegularFile(dir / "f", 5), "12345");
    EXPECT_FALSE(readRegularFile(dir / "f", 4));
    std::filesystem::create_symlink(dir / "f", dir / "link");
    EXPECT_TRUE(readRegularFile(dir / "link", 10));
    EXPECT_FALSE(readRegularFile(dir / "link", 10, true));  // a secret is read only from the file itself
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(readRegularFile(dir / "fifo", 10));
    EXPECT_FALSE(readRegularFile(dir.path(), 10));
}

TEST(AgentFiles, ISO8601AcceptsOnlyInternetDateTimes) {
    struct Case {
        const char* text;
        std::optional<double> unix;
    };
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", 1767323045},
        {"2026-01-02T03:04:05.250Z", 1767323045.25},
        {"2026-01-02T03:04:05.123456Z", 1767323045.123456},
        {"2026-01-02T04:04:05+01:00", 1767323045},
        {"2026-01-02T04:04:05.5+01:00", 1767323045.5},
        {"2026-01-01T22:04:05-05:00", 1767323045},
        {"2026-01-02", std::nullopt},
        {"2026-01-02T03:04:05", std::nullopt},
        {"2026-01-02 03:04:05Z", std::nullopt},
        {"2026-01-02T03:04:05+0100", std::nullopt},
        {"2026-02-30T03:04:05Z", std::nullopt},
        {"2026-01-02T24:00:00Z", std::nullopt},
        {"2026-01-02T03:04:05.Z", std::nullopt},
        {"2026-01-02T03:04:05Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parseISO8601Date(c.text);
        ASSERT_EQ(d.has_value(), c.unix.has_value()) << c.text;
        if (d) {
            EXPECT_NEAR(unixOf(*d), *c.unix, 1e-5) << c.text;
        }
    }
}

TEST(AgentFiles, ProjectNamesAndPathComponents) {
    EXPECT_EQ(projectName("/Users/me/src/app"), "app");
    EXPECT_EQ(projectName("/home/me/src/app/"), "app");
    EXPECT_EQ(projectName("/home/me/scratch-workspaces/x1/repo"), "临时目录");
    EXPECT_EQ(projectName(""), "");
    EXPECT_EQ(lastPathComponent("/"), "/");
    EXPECT_EQ(lastPathComponent("notes.txt"), "notes.txt");
}

TEST(AgentFiles, ClippingCountsCharactersAsAReaderDoes) {
    const std::string family = "👨‍👩‍👧‍👦";  // one character of seven code points
    const std::string flag = "🇨🇳";
    const std::string e = "e\xCC\x81";  // e and a combining acute accent
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {std::string(28, 'a'), 28, std::string(28, 'a')},
        {std::string(29, 'a'), 28, std::string(27, 'a') + "…"},
        {"  first line\nsecond line \n", 40, "first line second line"},
        {"\u3000\u00A0 wide blanks\u2003", 40, "wide blanks"},
        // 28 families stay whole; 29 keep 27 and the ellipsis, never half of a family.
        {[&] { std::string s; for (int i = 0; i < 28; ++i) s += family; return s; }(), 28,
         [&] { std::string s; for (int i = 0; i < 28; ++i) s += family; return s; }()},
        {[&] { std::string s; for (int i = 0; i < 29; ++i) s += family; return s; }(), 28,
         [&] { std::string s; for (int i = 0; i < 27; ++i) s += family; return s + "…"; }()},
        {[&] { std::string s; for (int i = 0; i < 41; ++i) s += (i % 2 ? flag : e); return s; }(), 40,
         [&] { std::string s; for (int i = 0; i < 39; ++i) s += (i % 2 ? flag : e); return s + "…"; }()},
        {"修复登录页面的样式问题并且补上缺失的单元测试用例以及文档说明", 28,
         "修复登录页面的样式问题并且补上缺失的单元测试用例以及文…"},
    };
    for (const auto& c : cases) EXPECT_EQ(clippedText(c.text, c.limit), c.expected) << c.text;
}

TEST(AgentFiles, ProcessNamesIncludeAChildByItsExecutableName) {
    TempDir dir;
    std::filesystem::copy_file("/bin/sleep", dir / "codex-aarch64");
    LiveChild child((dir / "codex-aarch64").string());
    auto names = runningProcessNames();
    // Until its exec the child still has this program's name.
    for (int i = 0; i < 1000 && std::find(names.begin(), names.end(), "codex-aarch64") == names.end(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = runningProcessNames();
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "codex-aarch64"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), lastPathComponent(std::filesystem::read_symlink("/proc/self/exe").string())),
              names.end());
}

TEST(AgentFiles, ModificationDatesAndEnvironmentFolders) {
    TempDir dir;
    writeText(dir / "f", "x");
    setModified(dir / "f", 1767323045.5);
    auto m = modificationDate(dir / "f");
    ASSERT_TRUE(m);
    EXPECT_NEAR(unixOf(*m), 1767323045.5, 1e-3);
    EXPECT_FALSE(modificationDate(dir / "missing"));

    ::setenv("LUMETRA_AGENTS_TEST_DIR", "~/x", 1);
    EXPECT_EQ(folderFromEnvironment("LUMETRA_AGENTS_TEST_DIR"), homeDirectory() / "x");
    ::setenv("LUMETRA_AGENTS_TEST_DIR", "", 1);
    EXPECT_EQ(folderFromEnvironment("LUMETRA_AGENTS_TEST_DIR"), std::filesystem::path(""));
    ::unsetenv("LUMETRA_AGENTS_TEST_DIR");
    EXPECT_FALSE(folderFromEnvironment("LUMETRA_AGENTS_TEST_DIR"));
}

// "~" is the given home only when a slash or the end follows it; "~name" is that user's.
TEST(AgentFiles, TildeIsTheHomeFolderOrANamedUsers) {
    std::vector<char> buffer(16384);
    passwd pw{}, *found = nullptr;
    ASSERT_EQ(::getpwnam_r("root", &pw, buffer.data(), buffer.size(), &found), 0);
    ASSERT_TRUE(found);
    const std::string rootHome = found->pw_dir;
    const std::filesystem::path home = "/home/me";
    struct Case {
        std::string path, expanded;
    };
    const Case cases[] = {
        {"~", "/home/me"},
        {"~/", "/home/me/"},
        {"~/keys/AuthKey_ABC.p8", "/home/me/keys/AuthKey_ABC.p8"},
        {"~root", rootHome},
        {"~root/AuthKey_ABC.p8", rootHome + "/AuthKey_ABC.p8"},
        {"~no-such-user-of-lumetra/AuthKey_ABC.p8", "~no-such-user-of-lumetra/AuthKey_ABC.p8"},
        {"/keys/~/AuthKey_ABC.p8", "/keys/~/AuthKey_ABC.p8"},
        {"keys~/a", "keys~/a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expandingTilde(c.path, home), std::filesystem::path(c.expanded)) << c.path;
}
