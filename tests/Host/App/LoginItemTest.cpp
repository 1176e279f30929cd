// The user unit: the shipped file passes systemd's own check, and the backend speaks to
// systemctl with exactly the expected argv (a stand-in script records it; no user manager runs
// here), mapping is-enabled's answers to the four statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/HostProgram.hpp"

#include "Platform/LoginItem/LoginItem.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"

namespace lumetra {
namespace {

namespace fs = std::filesystem;

using test::readText;

struct TempDir {
    test::TempDir dir{"lumetra-app-unit"};
    const fs::path& path = dir.path();
};

const fs::path shippedUnit = fs::path(LUMETRA_SOURCE_DIR) / "Platform/LoginItem/com.orbelvane.lumetra.host.service";

TEST(LoginItemUnit, PassesSystemdAnalyzeVerify) {
    TempDir dir;
    auto home = dir.path / "home";
    auto exe = home / ".local/opt/lumetra-host/bin/lumetra-host-app";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/true", exe);
    fs::create_directories(dir.path / "run");
    ::chmod((dir.path / "run").c_str(), 0700);
    fs::copy_file(shippedUnit, dir.path / std::string(launchAgentUnitName));
    auto out = test::commandOutput("HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (dir.path / "run").string() +
                                   "' systemd-analyze verify --user '" + (dir.path / std::string(launchAgentUnitName)).string() +
                                   "' 2>&1; echo rc=$?");
    EXPECT_EQ(out, "rc=0\n");

    // The check is real: the same unit without its program fails it.
    fs::remove(exe);
    out = test::commandOutput("HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (dir.path / "run").string() +
                              "' systemd-analyze verify --user '" + (dir.path / std::string(launchAgentUnitName)).string() +
                              "' 2>&1; echo rc=$?");
    EXPECT_NE(out, "rc=0\n");

    auto unit = readText(shippedUnit);
    for (const char* line : {"Restart=on-failure\n", "WorkingDirectory=%h\n", "PartOf=graphical-session.target\n",
                             "WantedBy=graphical-session.target\n", "Environment=XPC_SERVICE_NAME=com.orbelvane.lumetra.host\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
}

// A systemctl that appends its arguments (one per line, then "--") to a file, prints $ANSWER and
// exits with $STATUS.
class StandInSystemctl {
public:
    StandInSystemctl() {
        script = dir.path / "systemctl";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir.path / "argv").string() << "'; done\n"
                                 "echo -- >> '" << (dir.path / "argv").string() << "'\n"
                                 "cat '" << (dir.path / "answer").string() << "' 2>/dev/null\n"
                                 "cat '" << (dir.path / "error").string() << "' >&2 2>/dev/null\n"
                                 "exit $(cat '" << (dir.path / "status").string() << "' 2>/dev/null || echo 0)\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    void answer(const std::string& text, int status = 0, const std::string& error = "") {
        std::ofstream(dir.path / "answer") << text;
        std::ofstream(dir.path / "status") << status;
        std::ofstream(dir.path / "error") << error;
    }
    std::string argv() const { return readText(dir.path / "argv"); }

    TempDir dir;
    fs::path script;
};

TEST(LoginItemSystemd, RunsSystemctlWithTheUnitsArgv) {
    StandInSystemctl systemctl;
    auto item = LoginItem::createSystemd({systemctl.script.string()});
    systemctl.answer("");
    ::setenv("DISPLAY", ":97", 1);
    ::unsetenv("XAUTHORITY");
    EXPECT_TRUE(item->registerItem().ok());
    EXPECT_TRUE(item->start().ok());
    EXPECT_TRUE(item->unregisterItem().ok());
    ::unsetenv("DISPLAY");
    systemctl.answer("enabled\n");
    EXPECT_EQ(item->status(), LoginItem::Status::enabled);
    EXPECT_EQ(systemctl.argv(),
              "--user\nenable\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\nimport-environment\nDISPLAY\n--\n"
              "--user\nstart\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\ndisable\n--now\ncom.orbelvane.lumetra.host.service\n--\n"
              "--user\nis-enabled\ncom.orbelvane.lumetra.host.service\n--\n");
}

TEST(LoginItemSystemd, StatusFromIsEnabledAndFailuresWithTheToolsText) {
    StandInSystemctl systemctl;
    auto item = LoginItem::createSystemd({systemctl.script.string()});
    struct Case {
        const char* answer;
        int status;
        LoginItem::Status expected;
    } cases[] = {{"enabled\n", 0, LoginItem::Status::enabled},
                 {"disabled\n", 1, LoginItem::Status::notRegistered},
                 {"linked\n", 1, LoginItem::Status::notRegistered},
                 {"masked\n", 1, LoginItem::Status::requiresApproval},
                 {"not-found\n", 1, LoginItem::Status::notFound},
                 {"", 1, LoginItem::Status::notFound}};
    for (auto& c : cases) {
        systemctl.answer(c.answer, c.status);
        EXPECT_EQ(item->status(), c.expected) << c.answer;
    }
    systemctl.answer("", 1, "Failed to connect to bus: No medium found\n");
    auto failed = item->registerItem();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to connect to bus: No medium found");

    // No systemctl at all: not found, and a register that says why.
    auto missing = LoginItem::createSystemd({(systemctl.dir.path / "absent").string()});
    EXPECT_EQ(missing->status(), LoginItem::Status::notFound);
    EXPECT_FALSE(missing->registerItem().ok());
}

}  // namespace
}  // namespace lumetra
