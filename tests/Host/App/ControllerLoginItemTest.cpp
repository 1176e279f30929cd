// The start-at-login state on the controller's 3-second refresh, read through the real systemd
// backend from a systemctl stand-in that can be made to wait: the refresh never waits for it, the
// panel keeps the last known value until the answer lands, and a slow answer never piles up reads
// or overwrites what the switch just set.
#include <gtest/gtest.h>

#include <deque>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "StandInSystemctl.hpp"

namespace lumetra {
namespace {

using namespace std::chrono_literals;
using Status = LoginItem::Status;

// The UI thread's queue: work posted from any thread, run on the test's thread.
class Posted {
public:
    void push(std::function<void()> work) {
        LockGuard guard(lock_);
        queue_.push_back(std::move(work));
    }
    void runAll() {
        for (;;) {
            std::function<void()> work;
            {
                LockGuard guard(lock_);
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
    bool runUntil(const std::function<bool()>& done) {
        return test::waitUntil([&] {
            runAll();
            return done();
        }, 20s);
    }

private:
    Mutex lock_;
    std::deque<std::function<void()>> queue_ LUMETRA_GUARDED_BY(lock_);
};

TEST(ControllerLoginItem, ASlowSystemctlHoldsNeitherTheRefreshNorTheSwitch) {
    test::StandInSystemctl systemctl;
    test::TempDir dir{"lumetra-app-controller"};
    LoginItem::SystemdOptions options;
    options.systemctl = systemctl.script.string();
    options.autostartFolder = dir / "autostart";
    options.program = dir / "lumetra-host-app";
    options.timeout = 20s;  // far beyond any wait below; a refresh that waited would end at it
    auto item = LoginItem::createSystemd(options);
    ConnectionLog log(dir / "state");
    auto store = PairingStore::create(dir / "paired-devices.json", Clock::system(), &log);
    Posted posted;
    HostController::Environment env;
    env.postToMain = [&posted](std::function<void()> work) { posted.push(std::move(work)); };
    env.pairingStore = store.get();
    env.loginItem = item.get();
    HostController controller(env);
    std::vector<Status> shown;
    controller.onChange = [&] { shown.push_back(controller.state().launchAgentStatus); };
    auto status = [&] { return controller.state().launchAgentStatus; };

    systemctl.answer("enabled\n");
    systemctl.answer("is-active", "active", 0);
    controller.refreshStatus();
    ASSERT_TRUE(posted.runUntil([&] { return status() == Status::enabled; }));

    // The next answer waits: the refreshes return and keep showing the last value, with one
    // read running, not one per refresh.
    systemctl.answer("disabled\n", 1);
    systemctl.hold();
    controller.refreshStatus();
    ASSERT_TRUE(test::waitUntil([&] { return systemctl.runs("is-enabled") == 2; }, 20s));
    for (int i = 0; i < 3; ++i) controller.refreshStatus();
    posted.runAll();
    EXPECT_EQ(status(), Status::enabled);
    ASSERT_TRUE(systemctl.release());
    ASSERT_TRUE(posted.runUntil([&] { return status() == Status::notRegistered; }));
    EXPECT_EQ(systemctl.runs("is-enabled"), 2u);

    // A read that began before the switch lands after it: the switch's own reading stays.
    systemctl.answer("enabled\n");
    systemctl.hold();
    controller.refreshStatus();
    ASSERT_TRUE(test::waitUntil([&] { return systemctl.runs("is-enabled") == 3; }, 20s));
    systemctl.answer("masked\n", 1);
    controller.setLaunchAtLogin(false);
    EXPECT_EQ(status(), Status::requiresApproval);
    shown.clear();
    ASSERT_TRUE(systemctl.release());
    systemctl.answer("disabled\n", 1);
    // Refreshing until a later read shows its answer, so the held one has surely landed.
    ASSERT_TRUE(posted.runUntil([&] {
        if (status() == Status::notRegistered) return true;
        controller.refreshStatus();
        return false;
    }));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), Status::enabled), 0);
}

}  // namespace
}  // namespace lumetra
