// The start-up decision and the start-at-login switch against a fake unit and fake copies, on a
// manual clock: every wait of the table is checked in simulated seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "LumetraHost/App/Launch/LaunchSupervision.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {
namespace {

using namespace std::chrono_literals;
using Status = LoginItem::Status;

struct World;

// The copies: each may obey SIGTERM or not; SIGKILL always works. The decision lock may be
// another copy's for a while; `otherDecided` then leaves what that copy's decision left.
class FakeInstances final : public InstanceRegistry {
public:
    struct Copy {
        int pid;
        bool obeysTerm = true;
        bool alive = true;
        bool askedToQuit = false;
        bool forced = false;
        bool activated = false;
    };
    std::vector<Copy> copies;
    bool entered = false;
    bool left = false;
    bool decisionHeld = false;
    int decisionBusyPolls = 0;
    std::function<void()> otherDecided;
    std::optional<int> deciding;  // the pid that holds the decision while it is busy
    bool decisionHangs = false;  // that copy never lets it go
    int hungPolls = 0;

    lumetra::Status<std::string> enter() override {
        EXPECT_TRUE(decisionHeld || decisionBusyPolls == 0 || decisionHangs) << "entered the registry before its turn to decide";
        entered = true;
        return {};
    }
    void leave() override { left = true; }
    bool tryTakeDecision() override {
        // Hung for good; after 1000 polls (100 s) the fake lets go, so that a wait without a bound
        // fails the test instead of hanging it.
        if (decisionHangs && ++hungPolls < 1000) return false;
        if (decisionBusyPolls > 0) {
            if (--decisionBusyPolls == 0 && otherDecided) otherDecided();
            return false;
        }
        decisionHeld = true;
        return true;
    }
    void releaseDecision() override { decisionHeld = false; }
    std::optional<int> decider() override { return decisionHeld ? std::optional<int>(::getpid()) : deciding; }
    std::vector<Instance> others() override {
        std::vector<Instance> out;
        for (auto& c : copies) {
            if (c.alive) out.push_back({c.pid});
        }
        return out;
    }
    bool isTerminated(const Instance& i) override { return !find(i.pid).alive; }
    void terminate(const Instance& i, bool force) override {
        auto& c = find(i.pid);
        if (!c.alive) return;  // a signal to an ended copy reaches nobody
        (force ? c.forced : c.askedToQuit) = true;
        if (force || c.obeysTerm) c.alive = false;
    }
    void activate(const Instance& i) override { find(i.pid).activated = true; }
    Copy& find(int pid) {
        return *std::find_if(copies.begin(), copies.end(), [&](auto& c) { return c.pid == pid; });
    }
};

// The unit: a status, calls recorded; start() may bring up a copy after a delay, disable --now
// stops the copy it runs.
class FakeUnit final : public LoginItem {
public:
    Status state = Status::notRegistered;
    Status afterRegister = Status::enabled;
    bool registerFails = false;
    bool unregisterFails = false;
    std::optional<std::string> startFails;
    std::optional<Clock::Duration> copyStartsAfter;  // on start()
    std::vector<std::string> calls;
    FakeInstances* instances = nullptr;
    std::optional<int> unitCopy;  // pid of the copy the unit runs

    Status status() override { return state; }
    lumetra::Status<std::string> registerItem() override {
        calls.push_back("register");
        if (registerFails) return fail(std::string("Failed to enable unit"));
        state = afterRegister;
        return {};
    }
    lumetra::Status<std::string> unregisterItem() override {
        calls.push_back("unregister");
        if (unregisterFails) return fail(std::string("Failed to disable unit"));
        state = Status::notRegistered;
        if (unitCopy) instances->find(*unitCopy).alive = false;
        return {};
    }
    lumetra::Status<std::string> start() override {
        calls.push_back("start");
        if (startFails) return fail(std::string(*startFails));
        return {};
    }
};

struct World {
    ManualClock clock;
    FakeInstances instances;
    FakeUnit unit;
    bool disabled = false;
    std::optional<std::string> saveFails;  // the wish's save fails with this text
    int newInstances = 0;
    Clock::TimePoint begin = clock.now();
    // A copy the unit brings up this long after start() was called.
    std::optional<Clock::TimePoint> startedAt;

    LaunchSupervisor make(bool byLaunchd, bool installed) {
        unit.instances = &instances;
        LaunchSupervisor::Environment env;
        env.launchedByLaunchd = byLaunchd;
        env.installed = installed;
        env.loginItem = &unit;
        env.instances = &instances;
        env.clock = &clock;
        env.sleep = [this](Clock::Duration d) {
            clock.advance(d);
            if (unit.copyStartsAfter && !unit.calls.empty() && unit.calls.back() == "start") {
                if (!startedAt) startedAt = clock.now();
                if (clock.now() - *startedAt >= *unit.copyStartsAfter && instances.copies.size() < 10) {
                    instances.copies.push_back({900});
                    unit.copyStartsAfter.reset();
                }
            }
        };
        env.launchAtLoginDisabled = [this] { return disabled; };
        env.setLaunchAtLoginDisabled = [this](bool d) -> lumetra::Status<std::string> {
            if (saveFails) return fail(std::string(*saveFails));
            disabled = d;
            return {};
        };
        env.openNewInstance = [this] { ++newInstances; };
        return LaunchSupervisor(env);
    }
    double elapsed() const { return std::chrono::duration<double>(clock.now() - begin).count(); }
};

// The error lines the launch category logs while `work` runs.
std::vector<std::string> errorLinesOf(const std::function<void()>& work) {
    Mutex lock;
    std::vector<std::string> lines;  // under `lock` while the sink is set
    Logger::setSinkForTesting([&](const LogRecord& r) {
        LockGuard guard(lock);
        if (r.category == "launch" && r.level == LogLevel::error) lines.emplace_back(r.message);
    });
    work();
    Logger::setSinkForTesting({});
    return lines;
}

TEST(LaunchSupervision, UnitCopyEndsHandStartedCopiesForcingThoseThatStayAfter3Seconds) {
    World w;
    w.instances.copies = {{101, true}, {102, false}};
    EXPECT_TRUE(w.make(true, true).superviseLaunch());
    EXPECT_TRUE(w.instances.find(101).askedToQuit);
    EXPECT_FALSE(w.instances.find(101).forced);
    EXPECT_TRUE(w.instances.find(102).forced);
    EXPECT_FALSE(w.instances.find(102).alive);
    EXPECT_NEAR(w.elapsed(), 3.0, 0.11);
    EXPECT_TRUE(w.unit.calls.empty());
}

TEST(LaunchSupervision, CopyOutsideTheInstallLocationRunsOnlyAlone) {
    World alone;
    EXPECT_TRUE(alone.make(false, false).superviseLaunch());
    World crowded;
    crowded.instances.copies = {{101}};
    EXPECT_FALSE(crowded.make(false, false).superviseLaunch());
    EXPECT_TRUE(crowded.unit.calls.empty());  // the unit is not looked at
    EXPECT_FALSE(crowded.instances.find(101).askedToQuit);
    EXPECT_TRUE(crowded.instances.find(101).activated);  // it shows its panel for the user
}

TEST(LaunchSupervision, FirstInstalledStartRegistersKickstartsAndHandsOver) {
    World w;
    w.unit.copyStartsAfter = 1s;
    EXPECT_FALSE(w.make(false, true).superviseLaunch());
    EXPECT_EQ(w.unit.calls, (std::vector<std::string>{"register", "start"}));
    EXPECT_LT(w.elapsed(), 1.5);
}

TEST(LaunchSupervision, InstalledHandStartedCopyTable) {
    struct Case {
        const char* name;
        Status status;
        Status afterRegister;
        bool disabled;
        bool otherCopy;
        std::vector<std::string> calls;
        bool runs;
        double seconds;  // simulated time the decision took
        size_t errorLines = 0;
        std::optional<std::string> startFails = std::nullopt;
    } cases[] = {
        // Awaiting approval: no kickstart, runs unsupervised.
        {"approval", Status::notRegistered, Status::requiresApproval, false, false, {"register"}, true, 0},
        // ... or yields to a copy that runs.
        {"approval, other copy", Status::requiresApproval, Status::requiresApproval, false, true, {"register"}, false, 0},
        // The unit is enabled but never brings a copy up: 5 s, then unsupervised.
        {"no copy from the unit", Status::enabled, Status::enabled, false, false, {"start"}, true, 5, 1},
        // No user service manager answers (the unit's file is enabled all the same): known at
        // once from the start's failure, said in one line.
        {"no user manager", Status::enabled, Status::enabled, false, false, {"start"}, true, 0, 1,
         "Failed to connect to bus: No medium found"},
        // ... and with a copy running, that copy is shown without asking the unit.
        {"no user manager, other copy", Status::enabled, Status::enabled, false, true, {}, false, 0, 0,
         "Failed to connect to bus: No medium found"},
        // Switched off: the unit is disabled, which stops its copy; this copy runs.
        {"switched off", Status::enabled, Status::enabled, true, true, {"unregister"}, true, 0},
        // Switched off and already off: nothing to do.
        {"off and off", Status::notRegistered, Status::enabled, true, false, {}, true, 0},
    };
    for (auto& c : cases) {
        World w;
        w.unit.state = c.status;
        w.unit.afterRegister = c.afterRegister;
        w.unit.startFails = c.startFails;
        w.disabled = c.disabled;
        if (c.otherCopy) {
            w.instances.copies = {{500}};
            if (c.status == Status::enabled) w.unit.unitCopy = 500;
        }
        auto errors = errorLinesOf([&] { EXPECT_EQ(w.make(false, true).superviseLaunch(), c.runs) << c.name; });
        EXPECT_EQ(w.unit.calls, c.calls) << c.name;
        EXPECT_NEAR(w.elapsed(), c.seconds, 0.11) << c.name;
        EXPECT_EQ(errors.size(), c.errorLines) << c.name << (errors.empty() ? "" : ": " + errors.front());
        if (c.otherCopy && !c.runs) {
            EXPECT_TRUE(w.instances.find(500).activated) << c.name;
        }
    }
}

// A hand start that finds a running copy asks it to show its panel and exits, whatever the
// switch: a copy that runs already, or the other of two started together, which made its decision
// first under the lock (it ran, or handed over to the unit, whose copy then runs).
TEST(LaunchSupervision, AHandStartThatFindsARunningCopyShowsItsPanel) {
    enum Other { running, startedTogether };
    struct Case {
        const char* name;
        bool installed;
        bool startAtLogin;
        Other other;
    } cases[] = {
        {"on, a copy running", true, true, running},
        {"off, a copy running", true, false, running},
        {"on, two started together", true, true, startedTogether},
        {"off, two started together", true, false, startedTogether},
        {"not installed, two started together", false, true, startedTogether},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.disabled = !c.startAtLogin;
        w.unit.state = c.startAtLogin ? Status::enabled : Status::notRegistered;
        // The unit's copy when start at login is on, else one started by hand.
        int shown = c.startAtLogin && c.installed ? 900 : 700;
        if (c.other == running) {
            w.instances.copies = {{shown}};
        } else {
            w.instances.decisionBusyPolls = 3;
            w.instances.otherDecided = [&] { w.instances.copies = {{shown}}; };
        }
        EXPECT_FALSE(w.make(false, c.installed).superviseLaunch());
        EXPECT_TRUE(w.instances.find(shown).activated);
        EXPECT_FALSE(w.instances.find(shown).askedToQuit);
        // The unit already runs a copy, or the other copy started it: not asked again.
        EXPECT_EQ(std::count(w.unit.calls.begin(), w.unit.calls.end(), "start"), 0);
        EXPECT_LT(w.elapsed(), 0.5);
        // Out of the registry before the decision passes on, so no later copy yields to it.
        EXPECT_TRUE(w.instances.entered);
        EXPECT_TRUE(w.instances.left);
        EXPECT_FALSE(w.instances.decisionHeld);
    }
}

// A copy that hangs in its decision (it entered the registry, as a copy does when it takes the
// decision) holds up a later start for 10 s, said in the log; that one then decides as if the
// hung copy did not run: it runs, or hands over to the unit, and does not yield to the hung copy.
TEST(LaunchSupervision, AStartWaitsForAHungDecisionTenSecondsAndDoesNotYieldToIt) {
    struct Case {
        const char* name;
        bool installed;
        Status status;
        bool runs;
        std::vector<std::string> calls;
    } cases[] = {
        {"not installed", false, Status::notRegistered, true, {}},
        {"installed, start at login on", true, Status::enabled, false, {"start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.unit.state = c.status;
        w.unit.copyStartsAfter = 1s;
        w.instances.decisionHangs = true;
        w.instances.deciding = 4242;
        w.instances.copies = {{4242}};
        auto errors = errorLinesOf([&] { EXPECT_EQ(w.make(false, c.installed).superviseLaunch(), c.runs); });
        EXPECT_FALSE(w.instances.find(4242).activated);
        EXPECT_EQ(w.unit.calls, c.calls);
        EXPECT_NEAR(w.elapsed(), c.runs ? 10.0 : 11.0, 0.21);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), "another copy (pid 4242) has been deciding for 10 s without an end; deciding without it");
        EXPECT_TRUE(w.instances.entered);
    }
}

// The first of two copies started together decides alone and stays, in the registry; it lets the
// decision go for the second.
TEST(LaunchSupervision, TheCopyThatRunsStaysInTheRegistryAndPassesTheDecisionOn) {
    World w;
    w.disabled = true;
    EXPECT_TRUE(w.make(false, true).superviseLaunch());
    EXPECT_TRUE(w.instances.entered);
    EXPECT_FALSE(w.instances.left);
    EXPECT_FALSE(w.instances.decisionHeld);
}

TEST(LaunchSupervision, FailedRegistrationIsLoggedAndTheCopyYields) {
    World w;
    w.unit.registerFails = true;
    w.instances.copies = {{101}};
    EXPECT_FALSE(w.make(false, true).superviseLaunch());
    EXPECT_TRUE(w.instances.find(101).activated);
}

TEST(LaunchSupervision, SwitchingStartAtLogin) {
    {
        World w;  // on, in a hand-started copy: register, then start the unit, which ends this copy
        w.disabled = true;
        EXPECT_TRUE(w.make(false, true).setLaunchAtLogin(true).ok());
        EXPECT_FALSE(w.disabled);
        EXPECT_EQ(w.unit.calls, (std::vector<std::string>{"register", "start"}));
    }
    {
        World w;  // on, but the unit cannot be enabled: the failure comes back, the wish stays
        w.disabled = true;
        w.unit.registerFails = true;
        auto outcome = w.make(false, true).setLaunchAtLogin(true);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "Failed to enable unit");
        EXPECT_FALSE(w.disabled);
        EXPECT_EQ(w.unit.calls, (std::vector<std::string>{"register"}));
    }
    {
        World w;  // on, in a copy that was not installed: nothing to enable, the wish is kept
        w.disabled = true;
        EXPECT_TRUE(w.make(false, false).setLaunchAtLogin(true).ok());
        EXPECT_FALSE(w.disabled);
        EXPECT_TRUE(w.unit.calls.empty());
    }
    {
        World w;  // off, in the unit's copy: a new hand-started copy does the disabling
        w.unit.state = Status::enabled;
        EXPECT_TRUE(w.make(true, true).setLaunchAtLogin(false).ok());
        EXPECT_TRUE(w.disabled);
        EXPECT_EQ(w.newInstances, 1);
        EXPECT_TRUE(w.unit.calls.empty());
    }
    {
        World w;  // off, by hand
        w.unit.state = Status::enabled;
        EXPECT_TRUE(w.make(false, true).setLaunchAtLogin(false).ok());
        EXPECT_EQ(w.unit.calls, (std::vector<std::string>{"unregister"}));
    }
    {
        World w;  // off, in a copy that was not installed: an earlier install's unit is left, the wish is kept
        w.unit.state = Status::enabled;
        EXPECT_TRUE(w.make(false, false).setLaunchAtLogin(false).ok());
        EXPECT_TRUE(w.disabled);
        EXPECT_TRUE(w.unit.calls.empty());
    }
}

// A wish that cannot be saved is said and kept for a retry; in the unit's copy the copy that
// would read it is only started once it is saved.
TEST(LaunchSupervision, AWishThatCannotBeSavedIsRetriedUntilItLands) {
    World w;
    w.unit.state = Status::enabled;
    w.saveFails = "cannot save /x/app-defaults.json: No space left on device";
    auto supervisor = w.make(true, true);
    std::vector<std::string> errors;
    errors = errorLinesOf([&] { EXPECT_TRUE(supervisor.setLaunchAtLogin(false).ok()); });
    EXPECT_EQ(supervisor.wishNotSaved(), w.saveFails);
    EXPECT_FALSE(w.disabled);
    EXPECT_EQ(w.newInstances, 0);
    EXPECT_EQ(errors, std::vector<std::string>{"the start-at-login wish (off) is not saved: " + *w.saveFails +
                                               "; trying again every 30 s"});
    // The same reason again is not logged again.
    errors = errorLinesOf([&] { supervisor.saveWishAgain(); });
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(w.newInstances, 0);

    w.saveFails.reset();
    supervisor.saveWishAgain();
    EXPECT_TRUE(w.disabled);
    EXPECT_FALSE(supervisor.wishNotSaved());
    EXPECT_EQ(w.newInstances, 1);
    supervisor.saveWishAgain();  // nothing pending
    EXPECT_EQ(w.newInstances, 1);
}

// The log says what the switch did in this system's words, and systemctl's reason when it failed.
TEST(LaunchSupervision, TheSwitchSaysWhatItDidInTheLog) {
    struct Case {
        bool on;
        bool fails;
        Status afterRegister;
        LogLevel level;
        std::string line;
    } cases[] = {
        {true, false, Status::enabled, LogLevel::notice, "start at login turned on; the user's systemd unit is enabled"},
        {true, false, Status::requiresApproval, LogLevel::notice,
         "start at login turned on; the user's systemd unit is masked"},
        {true, true, Status::enabled, LogLevel::error, "start at login not turned on: Failed to enable unit"},
        {false, false, Status::enabled, LogLevel::notice,
         "start at login turned off; the user's systemd unit is disabled"},
        {false, true, Status::enabled, LogLevel::error, "start at login not turned off: Failed to disable unit"},
    };
    for (const auto& c : cases) {
        Mutex lock;
        std::vector<std::pair<LogLevel, std::string>> lines;  // under `lock` while the sink is set
        Logger::setSinkForTesting([&](const LogRecord& r) {
            LockGuard guard(lock);
            if (r.category == "launch") lines.emplace_back(r.level, std::string(r.message));
        });
        World w;
        w.unit.state = c.on ? Status::notRegistered : Status::enabled;
        w.unit.afterRegister = c.afterRegister;
        w.unit.registerFails = w.unit.unregisterFails = c.fails;
        (void)w.make(false, true).setLaunchAtLogin(c.on);
        Logger::setSinkForTesting({});
        ASSERT_FALSE(lines.empty()) << c.line;
        EXPECT_EQ(lines.front(), std::make_pair(c.level, c.line));
    }
}

// The unit's variable with the unit's exact name; a unit file not rewritten since an install
// that set XPC_SERVICE_NAME to the label still counts.
TEST(LaunchSupervision, OnlyTheUnitsExactNameCountsAsStartedByTheUnit) {
    const struct Case {
        const char* variable;
        const char* value;
        bool byUnit;
    } cases[] = {
        {"LUMETRA_HOST_UNIT", "com.orbelvane.lumetra.host.service", true},
        {"LUMETRA_HOST_UNIT", "com.orbelvane.lumetra.host", false},
        {"LUMETRA_HOST_UNIT", "com.orbelvane.lumetra.host.service.other", false},
        {"LUMETRA_HOST_UNIT", "", false},
        {"XPC_SERVICE_NAME", "com.orbelvane.lumetra.host", true},
        {"XPC_SERVICE_NAME", "com.orbelvane.lumetra.host.other", false},
        {"XPC_SERVICE_NAME", "0", false},
        {nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        ::unsetenv("LUMETRA_HOST_UNIT");
        ::unsetenv("XPC_SERVICE_NAME");
        if (c.variable) ::setenv(c.variable, c.value, 1);
        EXPECT_EQ(launchedByLaunchd(), c.byUnit) << (c.variable ? c.variable : "neither") << "=" << (c.value ? c.value : "");
    }
    ::unsetenv("LUMETRA_HOST_UNIT");
    ::unsetenv("XPC_SERVICE_NAME");
}

}  // namespace
}  // namespace lumetra
