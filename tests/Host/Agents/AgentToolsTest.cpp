#include <gtest/gtest.h>

#include "AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentTools.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

std::string text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

}  // namespace

TEST(AgentTools, RunToolGivesOutputOnlyForACleanExit) {
    TempDir dir;
    writeExecutable(dir / "tool", "#!/bin/sh\nprintf '%s|' \"$@\"; printf '%s' \"$PATH\"\n");
    EXPECT_EQ(text(runTool((dir / "tool").string(), {"a b", "*"}, 5s)), "a b|*|" + std::string(agentCommandSearchPath));

    writeExecutable(dir / "fails", "#!/bin/sh\necho result; exit 1\n");
    EXPECT_FALSE(runTool((dir / "fails").string(), {}, 5s));

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runTool((dir / "missing").string(), {}, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    writeExecutable(dir / "sleeps", "#!/bin/sh\necho early; sleep 30\n");
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runTool((dir / "sleeps").string(), {}, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // More than a pipe holds before the exit.
    writeExecutable(dir / "big", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x\n");
    EXPECT_EQ(text(runTool((dir / "big").string(), {}, 5s)).size(), 300000u);
}

TEST(AgentTools, VersionFoldersSortNumericallyNewestFirst) {
    std::vector<std::string> names{"2.1.9", "2.1.10", "10.0", "2.1.10-beta", "1.9", "2.01.9"};
    newestVersionsFirst(names);
    EXPECT_EQ(names, (std::vector<std::string>{"10.0", "2.1.10-beta", "2.1.10", "2.1.9", "2.01.9", "1.9"}));
}

TEST(AgentTools, FindersTryTheirCandidatesInOrder) {
    TempDir home;
    // No base folder, no Linux copies: whatever this machine has in the fixed places, never one under home.
    auto none = claudeExecutable(home.path());
    EXPECT_FALSE(none && none->string().starts_with(home.path().string()));

    writeExecutable(home / ".claude/local/claude", "#!/bin/sh\n");
    if (!isExecutableFile("/opt/homebrew/bin/claude") && !isExecutableFile("/usr/local/bin/claude")) {
        EXPECT_EQ(claudeExecutable(home.path()), home / ".claude/local/claude");
    }
    writeExecutable(home / ".local/bin/claude", "#!/bin/sh\n");
    EXPECT_EQ(claudeExecutable(home.path()), home / ".local/bin/claude");

    auto base = home / "Library/Application Support/Claude/claude-code";
    writeExecutable(base / "2.1.9/x/claude.app/Contents/MacOS/claude", "#!/bin/sh\n");
    writeText(base / "2.1.10/x/claude.app/Contents/MacOS/claude", "not executable");
    std::filesystem::create_directories(base / "2.1.11/empty");
    EXPECT_EQ(claudeExecutable(home.path()), base / "2.1.9/x/claude.app/Contents/MacOS/claude");
    writeExecutable(base / "2.1.10/y/claude.app/Contents/MacOS/claude", "#!/bin/sh\n");
    EXPECT_EQ(claudeExecutable(home.path()), base / "2.1.10/y/claude.app/Contents/MacOS/claude");

    std::filesystem::create_directories(home / ".local/bin/codex");  // a folder is no executable
    auto folderOnly = codexExecutable(home.path());
    EXPECT_NE(folderOnly, std::optional(home / ".local/bin/codex"));
    std::filesystem::remove(home / ".local/bin/codex");
    writeExecutable(home / ".local/bin/codex", "#!/bin/sh\n");
    if (!isExecutableFile("/opt/homebrew/bin/codex") && !isExecutableFile("/usr/local/bin/codex")) {
        EXPECT_EQ(codexExecutable(home.path()), home / ".local/bin/codex");
    }
}
