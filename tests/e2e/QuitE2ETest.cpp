// The real lumetra-host quitting with its rendezvous agent registered at the real
// lumetra-rendezvous, while the service goes away at the same moment: the agent's last lines come
// before "host quit", nothing after it, and the program ends cleanly every time. No X display and
// no Tailscale: the agent is all that runs. And the host on an X server of the test's own, which
// the test kills: the host quits through the same path, with 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/HostProgram.hpp"
#include "support/ScreenMode.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

class QuitE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.ok()); }

    // A service on a port of its own; host.json then points at it.
    std::unique_ptr<Child> startService(const std::string& name) {
        auto log = home_.dir() / (name + ".log");
        auto service = std::make_unique<Child>(
            std::vector<std::string>{LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--listen",
                                     "127.0.0.1:0", "--log", log.string()},
            std::vector<std::pair<std::string, std::string>>{}, home_.dir() / (name + ".out"),
            home_.dir() / (name + ".err"));
        const std::string mark = "listening on 127.0.0.1:";
        EXPECT_TRUE(waitUntil([&] { return readText(log).find(mark) != std::string::npos; }, 20s)) << service->errors();
        auto text = readText(log);
        auto at = text.find(mark);
        if (at == std::string::npos) return service;
        at += mark.size();
        home_.writeSettings({{"rendezvousURL", "http://127.0.0.1:" + text.substr(at, text.find(' ', at) - at)},
                             {"allowedLoginNames", {"nobody@example.invalid"}}});
        return service;
    }
    std::unique_ptr<Child> startRegisteredHost(const std::string& name) {
        size_t before = home_.countLines(registeredLine);
        auto host = home_.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}}, {}, name);
        EXPECT_TRUE(waitUntil([&] { return home_.countLines(registeredLine) > before; }, 30s))
            << readText(home_.log()) << host->errors();
        return host;
    }

    static constexpr const char* registeredLine = "rendezvous: registered with the rendezvous service as ";
    HostHome home_;
};

}  // namespace

TEST_F(QuitE2E, QuitsCleanlyWhileTheServiceGoesAwayAtTheSameMoment) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto service = startService("service-" + std::to_string(round));
        auto host = startRegisteredHost("host-" + std::to_string(round));
        // Either one first, with nothing in between.
        if (round % 2) {
            service->signal(SIGTERM);
            host->signal(SIGTERM);
        } else {
            host->signal(SIGTERM);
            service->signal(SIGTERM);
        }
        ASSERT_EQ(host->exitCode(30s), 0) << host->errors() << readText(home_.log());
        auto lines = home_.logLines();
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines.back(), "host quit") << readText(home_.log());
        EXPECT_TRUE(service->wait(10s));
    }
    // Each start found the previous run's marker last.
    EXPECT_EQ(home_.countLines("previous run ended unexpectedly"), 0u) << readText(home_.log());
}

TEST_F(QuitE2E, TheAgentsLinesCarryOnePrefix) {
    auto service = startService("service");
    auto host = startRegisteredHost("host");
    // The service goes, the host stays: the end of the registration and the failing reconnect.
    service->signal(SIGTERM);
    ASSERT_TRUE(service->wait(10s));
    ASSERT_TRUE(home_.waitForLine("rendezvous: cannot connect to 127.0.0.1:", 20s)) << readText(home_.log());
    host->signal(SIGTERM);
    ASSERT_EQ(host->exitCode(30s), 0) << host->errors();
    size_t agentLines = 0;
    for (const auto& line : home_.logLines()) {
        EXPECT_FALSE(line.starts_with("rendezvous: rendezvous: ")) << line;
        agentLines += line.starts_with("rendezvous: ");
    }
    // Registered, the socket's end, the failed reconnect, the end at quit.
    EXPECT_GE(agentLines, 3u) << readText(home_.log());
    EXPECT_EQ(home_.logLines().back(), "host quit");
}

// A quit signal that comes while the host is still starting (it has just taken the settings
// folder) quits it through the same path: exit 0, "host quit" last, and the next start does not
// hear of a run that ended unexpectedly.
TEST_F(QuitE2E, AQuitSignalWhileTheHostStartsQuitsItCleanly) {
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    const auto run = home_.dir() / "run";
    const auto notes = run / "lumetra-host";
    size_t quits = 0;
    for (const auto& [sig, name] : signals) {
        SCOPED_TRACE(name);
        auto host = home_.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}, {"XDG_RUNTIME_DIR", run.string()}},
                                    {}, name);
        // The holder's note is written the moment the lock is taken, long before the host runs.
        ASSERT_TRUE(waitUntil([&] {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(notes, ec))
                if (entry.path().extension() == ".holder" && !readText(entry.path()).empty()) return true;
            return false;
        }, 20s, 1ms)) << host->errors();
        host->signal(sig);
        EXPECT_EQ(host->exitCode(20s), 0) << host->errors();
        ++quits;
        EXPECT_EQ(home_.countLines("host quit"), quits) << readText(home_.log());
        ASSERT_FALSE(home_.logLines().empty());
        EXPECT_EQ(home_.logLines().back(), "host quit");
        EXPECT_EQ(home_.countLines("previous run ended unexpectedly"), 0u) << readText(home_.log());
        std::filesystem::remove_all(notes);
    }
}

// Whether the process's main thread has `sig` blocked, as /proc says.
bool blocksSignal(pid_t pid, int sig) {
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1;
    }
    return true;
}

// A second quit signal hard on the first (Ctrl+C pressed twice) does not cut the quit path
// short: the program ends with 0 and "host quit" is the last line, every time, whether the second
// one comes at once or while the host is already quitting.
TEST_F(QuitE2E, ASecondQuitSignalDuringTheQuitChangesNothing) {
    struct Case {
        int first, second;
        std::chrono::microseconds gap;
    } cases[] = {{SIGINT, SIGINT, 0us},     {SIGINT, SIGINT, 2ms},  {SIGINT, SIGINT, 5ms},   {SIGINT, SIGINT, 10ms},
                 {SIGINT, SIGINT, 20ms},    {SIGTERM, SIGINT, 3ms}, {SIGINT, SIGTERM, 8ms},  {SIGINT, SIGHUP, 6ms},
                 {SIGTERM, SIGTERM, 12ms},  {SIGINT, SIGINT, 1ms}, {SIGINT, SIGINT, 15ms}, {SIGHUP, SIGINT, 4ms}};
    size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("round " + std::to_string(round) + ": signal " + std::to_string(c.first) + " then " +
                     std::to_string(c.second) + " after " + std::to_string(c.gap.count()) + " us");
        auto host = home_.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}}, {}, "host-" + std::to_string(round));
        ++round;
        ASSERT_TRUE(waitUntil([&] { return home_.countLines("host started ") == round; }, 20s)) << host->errors();
        // Running: its main thread takes the quit signals (until then they wait, blocked).
        ASSERT_TRUE(waitUntil([&] { return !blocksSignal(host->pid(), c.first); }, 20s)) << host->errors();
        // As a user meets it: the host has been up a moment, the work of its start done.
        std::this_thread::sleep_for(300ms);
        host->signal(c.first);
        std::this_thread::sleep_for(c.gap);
        host->signal(c.second);
        auto status = host->wait(20s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                     : "exit " + std::to_string(WEXITSTATUS(*status)))
            << "\n" << host->errors();
        ASSERT_FALSE(home_.logLines().empty());
        EXPECT_EQ(home_.logLines().back(), "host quit") << readText(home_.log());
    }
    EXPECT_EQ(home_.countLines("host quit"), round) << readText(home_.log());
}

namespace {

// Each test's X servers are its own (scripts/test-xserver), so it may kill them.
class QuitWithItsDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        port_ = freeTcpPort();
        home_.writeSettings({{"rendezvous", false}, {"allowLoopbackForTesting", true}, {"port", port_}});
        const char* display = std::getenv("DISPLAY");
        savedDisplay_ = display ? std::optional<std::string>(display) : std::nullopt;
    }
    void TearDown() override {
        for (auto& dir : servers_) runCommand(script() + " stop '" + dir.string() + "'");
        if (savedDisplay_) ::setenv("DISPLAY", savedDisplay_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    static std::string script() { return std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver"; }
    // Its display name (":N"), empty when it did not start; a screen small enough to encode.
    std::string startServer(const std::string& name) {
        auto dir = home_.dir() / ("xserver-" + name);
        servers_.push_back(dir);
        auto started = runCommand(script() + " start xvfb '" + dir.string() + "'");
        EXPECT_EQ(started.status, 0) << started.output;
        auto display = readText(dir / "display");
        display.erase(display.find_last_not_of(" \n") + 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        EXPECT_TRUE(setScreenMode(1280, 720)) << display;
        return display;
    }
    void killServer(const std::string& name) {
        ::kill(std::stoi(readText(home_.dir() / ("xserver-" + name) / "pid")), SIGKILL);
    }
    std::unique_ptr<Child> startHost(const std::string& display, const std::string& name) {
        auto host = home_.startHost({{"DISPLAY", display}, {"LUMETRA_TAILSCALE_DIRS", ""}}, {}, name);
        EXPECT_TRUE(host->waitForOutput("listening on " + target(), 20s)) << host->output() << host->errors();
        return host;
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // The end of the display, as the host's quit path leaves it: the line that says so, then
    // "host quit" last, no run marker and no display snapshot left.
    void expectQuitForTheDisplaysEnd(const std::string& display) {
        // The servers may get the same number: this run's lines follow its last start.
        auto lines = home_.logLines();
        auto started = std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) { return l.starts_with("host started "); });
        ASSERT_NE(started, lines.rend()) << readText(home_.log());
        auto ended = std::find(started.base(), lines.end(), "X display " + display + " ended; quitting");
        EXPECT_NE(ended, lines.end()) << readText(home_.log());
        EXPECT_EQ(lines.back(), "host quit") << readText(home_.log());
        EXPECT_EQ(std::count(ended, lines.end(), "host quit"), 1) << readText(home_.log());
        EXPECT_FALSE(std::filesystem::exists(home_.state() / "host.running"));
        std::error_code ignored;
        for (auto& e : std::filesystem::directory_iterator(home_.state(), ignored))
            EXPECT_FALSE(e.path().filename().string().starts_with("display-")) << e.path();
    }

    HostHome home_;
    uint16_t port_ = 0;
    std::vector<std::filesystem::path> servers_;
    std::optional<std::string> savedDisplay_;
};

// Whether the child ended by exit(1) within 3 s; what it did otherwise.
::testing::AssertionResult exitsWithOne(Child& child) {
    auto status = child.wait(3s);
    if (!status) return ::testing::AssertionFailure() << "still running after 3 s";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                                                  : "exit " + std::to_string(WEXITSTATUS(*status)));
}

}  // namespace

// The X server ends under a session with the screens blanked, and later under an idle host on
// the next server: each time the host quits through its quit path with 1, and a host started on
// a new server serves the phone.
TEST_F(QuitWithItsDisplay, WhenItsXServerEndsTheHostQuitsWithOneAndANewHostServes) {
    const auto first = startServer("first");
    ASSERT_FALSE(first.empty());
    auto host = startHost(first, "first");
    auto phone = startPhone(home_.dir(), {"connect", target(), "--plain", "--options", "privacy", "--seconds", "30"}, {},
                            "phone-first");
    ASSERT_TRUE(home_.waitForLine("privacy screen on", 20s)) << phone->output() << phone->errors() << host->errors();
    ASSERT_TRUE(phone->waitForOutput("videoFormat", 20s)) << phone->output() << phone->errors();

    killServer("first");
    EXPECT_TRUE(exitsWithOne(*host)) << host->errors() << readText(home_.log());
    expectQuitForTheDisplaysEnd(first);
    EXPECT_NE(phone->exitCode(10s), -1) << "the phone did not notice the host go";

    const auto second = startServer("second");
    ASSERT_FALSE(second.empty());
    auto next = startHost(second, "second");
    const size_t endedBefore = home_.countLines("session ended");
    auto again = startPhone(home_.dir(), {"connect", target(), "--plain", "--seconds", "2"}, {}, "phone-second");
    EXPECT_EQ(again->exitCode(20s), 0) << again->output() << again->errors() << readText(home_.log());
    EXPECT_NE(again->output().find("videoFormat"), std::string::npos) << again->output();
    ASSERT_TRUE(waitUntil([&] { return home_.countLines("session ended") > endedBefore; }, 10s)) << readText(home_.log());
    EXPECT_EQ(home_.countLines("previous run ended unexpectedly"), 0u) << readText(home_.log());

    // Idle, with no session reading the display.
    killServer("second");
    EXPECT_TRUE(exitsWithOne(*next)) << next->errors() << readText(home_.log());
    expectQuitForTheDisplaysEnd(second);
}
