// One host per settings folder, with the real programs: a second lumetra-host on the settings of
// a running one, a lumetra-host while the tray app runs, and the tray app while a lumetra-host
// runs (under a real window manager on the test X server). The copy that comes second names the
// one that holds the settings and exits 1; the first runs on, and its connection log does not
// hear of a previous run that ended unexpectedly. And the tray app quitting on a signal while it
// starts.
#include <sys/syscall.h>

#include <functional>

#include "e2e/Desktop.hpp"

namespace lumetra::test {
namespace {

const std::string unexpected = "previous run ended unexpectedly";

std::string inUse(const std::string& program, pid_t pid, const HostHome& home) {
    return "another host runs on these settings: " + program + " (pid " + std::to_string(pid) + ") holds " +
           home.config().string() +
           "; only one host can use a settings folder at a time, so this one exits (quit that one first, or give this "
           "one a settings folder of its own through XDG_CONFIG_HOME)\n";
}

// A headless host on the desktop test's folders, without an X display.
std::unique_ptr<Child> startHeadless(const HostHome& home, const std::string& name) {
    return home.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}, {"XDG_RUNTIME_DIR", (home.dir() / "run").string()}},
                          {}, name);
}

class OneHost : public DesktopTest {
protected:
    void SetUp() override {
        display = useTestDisplay("xvfb_one_host");
        prepareSession();
    }
    bool needsDisplay() {
        if (display.empty()) return false;
        startDesktop(1280, 800);
        return true;
    }
};

// The lock ends with its process, also when that is killed: the next host then runs, and it
// is right to say that the run before it ended unexpectedly.
TEST_F(OneHost, ASecondHeadlessHostNamesTheFirstAndExits) {
    auto first = startHeadless(home, "first");
    ASSERT_TRUE(home.waitForLine("host started ")) << first->errors();
    auto second = startHeadless(home, "second");
    EXPECT_EQ(second->exitCode(10s), 1) << second->errors();
    EXPECT_EQ(second->errors(), inUse("lumetra-host", first->pid(), home));
    EXPECT_EQ(second->output(), "");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(home.countLines("host started "), 1u) << readText(home.log());
    EXPECT_EQ(home.countLines(unexpected), 0u) << readText(home.log());

    first->signal(SIGKILL);
    (void)first->wait(5s);
    auto third = startHeadless(home, "third");
    ASSERT_TRUE(waitUntil([&] { return home.countLines("host started ") == 2; }, 10s)) << third->errors();
    EXPECT_EQ(home.countLines(unexpected), 1u) << readText(home.log());
    third->signal(SIGTERM);
    EXPECT_EQ(third->exitCode(10s), 0) << third->errors();
}

TEST_F(OneHost, AHeadlessHostStartedWhileTheTrayAppRunsNamesItAndExits) {
    if (!needsDisplay()) GTEST_SKIP() << "no test X server";
    auto app = startApp();
    ASSERT_TRUE(app->waitForOutput("no tray: the panel opens as a window", 20s)) << app->errors();
    ASSERT_TRUE(home.waitForLine("host started ")) << app->errors();
    auto headless = startHeadless(home, "headless");
    EXPECT_EQ(headless->exitCode(10s), 1) << headless->errors();
    EXPECT_EQ(headless->errors(), inUse("lumetra-host-app", app->pid(), home));
    EXPECT_TRUE(app->running());
    EXPECT_EQ(home.countLines("host started "), 1u) << readText(home.log());
    EXPECT_EQ(home.countLines(unexpected), 0u) << readText(home.log());
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(15s), 0) << app->errors();
}

// The tray app says it on its terminal and in a dialog, and exits once the dialog is closed.
TEST_F(OneHost, TheTrayAppStartedWhileAHeadlessHostRunsSaysSoInADialogAndExits) {
    if (!needsDisplay()) GTEST_SKIP() << "no test X server";
    auto headless = startHeadless(home, "headless");
    ASSERT_TRUE(home.waitForLine("host started ")) << headless->errors();
    auto app = startApp();
    ASSERT_TRUE(waitUntil([&] { return app->errors().find(inUse("lumetra-host", headless->pid(), home)) != std::string::npos; },
                          20s))
        << app->errors();
    auto dialog = waitForAppWindow();
    ASSERT_FALSE(dialog.empty()) << app->errors();
    EXPECT_TRUE(app->running()) << "ended before the dialog was closed";
    commandOutput("xdotool windowfocus --sync " + dialog + " key Return");
    EXPECT_EQ(app->exitCode(10s), 1) << app->errors();
    EXPECT_FALSE(panelWindow());
    EXPECT_TRUE(headless->running());
    EXPECT_EQ(home.countLines("host started "), 1u) << readText(home.log());
    EXPECT_EQ(home.countLines(unexpected), 0u) << readText(home.log());
    headless->signal(SIGTERM);
    EXPECT_EQ(headless->exitCode(10s), 0) << headless->errors();
}

// What /proc says of a process: whether its main thread blocks `sig`, whether `sig` waits for it.
bool procSignalBit(pid_t pid, const std::string& field, int sig) {
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1) & 1;
    }
    return false;
}
// The system call the main thread waits in, by number ("running" while it runs).
bool waitsIn(pid_t pid, long call) {
    auto text = readText("/proc/" + std::to_string(pid) + "/syscall");
    return text.starts_with(std::to_string(call) + " ");
}

// A quit signal at each point of the tray app's start: during the supervision's wait for a copy
// it asked to quit, during the settings lock's wait for the holder's note, while the one-host
// dialog is open, and between the controller's creation and the event loop. A copy that does
// not run ends at once, with the status it would have ended with anyway (1 for the one-host
// refusal, as after the dialog); a copy that runs quits through its quit path ("host quit").
TEST_F(OneHost, AQuitSignalWhileTheTrayAppStartsEndsIt) {
    if (!needsDisplay()) GTEST_SKIP() << "no test X server";
    std::unique_ptr<Child> other;    // a copy or a host that is there first
    std::unique_ptr<Child> app;      // the copy that gets the signal
    size_t starts = 0;               // "host started" lines so far
    struct Case {
        const char* name;
        std::function<void()> toThePoint;  // starts `app` and waits until it is there
        int status;
        bool runs;  // it started the host, so it quits through the quit path
    } cases[] = {
        {"the supervision's wait",
         [&] {
             // A copy that cannot answer: the unit's copy asks it to quit and waits.
             other = startApp("running");
             ASSERT_TRUE(other->waitForOutput("no tray: the panel opens as a window", 20s)) << other->errors();
             ++starts;
             other->signal(SIGSTOP);
             app = startApp("by-unit", {}, {"env", "LUMETRA_HOST_UNIT=com.orbelvane.lumetra.host.service"});
             ASSERT_TRUE(waitUntil([&] { return procSignalBit(other->pid(), "ShdPnd", SIGTERM); }, 20s)) << app->errors();
         },
         0, false},
        {"the settings lock's wait",
         [&] {
             // The holder's note is in a runtime folder of its own: the copy waits for it a moment.
             other = home.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""},
                                     {"XDG_RUNTIME_DIR", (home.dir() / "elsewhere").string()}},
                                    {}, "headless-elsewhere");
             ASSERT_TRUE(waitUntil([&] { return home.countLines("host started ") == starts + 1; }, 20s)) << other->errors();
             ++starts;
             app = startApp("lock-wait");
             ASSERT_TRUE(waitUntil([&] { return procSignalBit(app->pid(), "SigBlk", SIGTERM); }, 20s)) << app->errors();
             waitUntil([&] { return waitsIn(app->pid(), SYS_clock_nanosleep); }, 5s, 1ms);
         },
         1, false},
        {"the one-host dialog",
         [&] {
             other = startHeadless(home, "headless");
             ASSERT_TRUE(waitUntil([&] { return home.countLines("host started ") == starts + 1; }, 20s)) << other->errors();
             ++starts;
             app = startApp("dialog");
             ASSERT_FALSE(waitForAppWindow().empty()) << app->errors();
         },
         1, false},
        {"between the controller's creation and the event loop",
         [&] {
             app = startApp("starting");
             ASSERT_TRUE(waitUntil([&] { return home.countLines("host started ") == starts + 1; }, 20s, 1ms))
                 << app->errors();
             ++starts;
         },
         0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t quits = home.countLines("host quit");
        c.toThePoint();
        if (HasFatalFailure()) return;
        app->signal(SIGTERM);
        EXPECT_EQ(app->exitCode(10s), c.status) << app->errors();
        EXPECT_EQ(home.countLines("host started "), starts) << readText(home.log());
        if (c.runs) {
            EXPECT_EQ(home.countLines("host quit"), quits + 1) << readText(home.log());
            EXPECT_EQ(home.logLines().back(), "host quit");
        }
        if (other) {
            EXPECT_TRUE(other->running()) << "the first one ended";
            other->signal(SIGCONT);
            other->signal(SIGTERM);
            EXPECT_EQ(other->exitCode(15s), 0) << other->errors();
            other.reset();
        }
    }
    EXPECT_EQ(home.countLines(unexpected), 0u) << readText(home.log());
}

}  // namespace
}  // namespace lumetra::test
