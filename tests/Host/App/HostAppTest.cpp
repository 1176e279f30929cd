#include <gtest/gtest.h>

#include <cstdlib>

#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;

// The application as the host program composes it, Live Activity surroundings and all: what the
// agent monitor has to say reaches the connection log.
TEST(HostApp, CodexDatabaseFailureReachesTheConnectionLog) {
    TempDir dir;
    // Every folder the parts look in is the test's own.
    for (auto [name, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
                                {"CODEX_HOME", "codex"}, {"CLAUDE_CONFIG_DIR", "claude"}}) {
        ::setenv(name, (dir / folder).c_str(), 1);
    }
    ::unsetenv("DISPLAY");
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
