#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "support/SmallDisk.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;

namespace {
// Every folder the parts look in is the test's own.
void useFoldersIn(const TempDir& dir) {
    for (auto [name, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
                                {"CODEX_HOME", "codex"}, {"CLAUDE_CONFIG_DIR", "claude"}}) {
        ::setenv(name, (dir / folder).c_str(), 1);
    }
    ::unsetenv("DISPLAY");
}
}  // namespace

// The application as the host program composes it, Live Activity surroundings and all: what the
// agent monitor has to say reaches the connection log.
TEST(HostApp, CodexDatabaseFailureReachesTheConnectionLog) {
    TempDir dir;
    useFoldersIn(dir);
    writeText(dir / "codex/state_1.sqlite", "not a database, only text that sqlite reads as a damaged header......");

    auto log = std::make_shared<ConnectionLog>(dir / "log");
    auto app = HostApp::create({HostConfig{}, &Clock::system(), log, std::nullopt});
    auto& service = app->liveActivity();
    service.queue().sync([&] { (void)service.monitor().snapshot(); });
    (void)log->lastLineAfterPending();
    auto text = readText(log->fileURL());
    EXPECT_NE(text.find(" live activity: Codex database query failed (file is not a database)\n"), std::string::npos)
        << text;
}

// The next start judges how a run ended: a clean quit on a state disk so full that "host quit"
// cannot be written is no crash; a run that just stops, before or after it, is one.
TEST(HostApp, ACleanQuitThatTheFullLogCannotHoldIsNoCrash) {
    TempDir dir;
    useFoldersIn(dir);
    ::setenv("LUMETRA_TAILSCALE_DIRS", "", 1);
    SmallDisk disk(dir / "state");
    if (!disk.ok()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace of its own";
    auto log = std::make_shared<ConnectionLog>(disk.folder());
    HostConfig config;
    config.rendezvous = false;
    HostApp::StartOptions options;
    options.restoreAfterCrash = false;
    options.installSignalHandlers = false;
    options.startLiveActivity = false;
    auto count = [&](const std::string& line) {
        auto text = readText(log->fileURL());
        size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    const std::string unexpected = " previous run ended unexpectedly (last entry: ";
    struct Run {
        const char* how;
        bool fullAtQuit;
        bool quits;
        size_t unexpectedAfterNextStart;
    } runs[] = {
        {"a clean quit with room", false, true, 0},
        {"a clean quit on a full disk", true, true, 0},
        {"a run that just stops", false, false, 1},
        {"a clean quit on a full disk again", true, true, 1},
        {"a run that stops on a full disk", true, false, 2},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.how);
        auto app = HostApp::create({config, &Clock::system(), log, std::nullopt});
        const size_t starts = count(" host started ");
        app->start(options);
        (void)log->lastLineAfterPending();
        ASSERT_EQ(count(" host started "), starts + 1) << readText(log->fileURL());
        if (run.fullAtQuit) {
            // Every line of the start in the file, then the disk full and the log's last page
            // filled to its end (which takes no new page): the next line needs one.
            app->server().queue().sync([] {});
            (void)log->lastLineAfterPending();
            ASSERT_TRUE(disk.fill());
            const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
            if (auto rest = page - std::filesystem::file_size(log->fileURL()) % page; rest != page) {
                std::ofstream(log->fileURL(), std::ios::app) << std::string(rest - 1, '.') << '\n';
            }
            ASSERT_EQ(std::filesystem::file_size(log->fileURL()) % page, 0u);
        }
        if (run.quits) {
            app->quit();
            if (run.fullAtQuit) {
                EXPECT_FALSE(log->lastLineAfterPending().value_or("").ends_with(" host quit")) << readText(log->fileURL());
            }
        } else {
            app->detachFromServer();  // what a crash leaves: no quit path at all
        }
        app.reset();
        disk.free();
        auto next = HostApp::create({config, &Clock::system(), log, std::nullopt});
        next->start(options);
        (void)log->lastLineAfterPending();
        EXPECT_EQ(count(unexpected), run.unexpectedAfterNextStart) << readText(log->fileURL());
        next->quit();
    }
}
