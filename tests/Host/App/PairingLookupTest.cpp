// The pairing's address look-ups run off the UI thread on the blocking-work pool, so quit can
// wait for them as for the rest of that work.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "support/BusyPool.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

TEST(PairingLookup, RunsOnTheBlockingWorkPool) {
    test::TempDir dir{"lmpairing"};
    ConnectionLog log(dir / "state");
    auto store = PairingStore::create(dir / "paired-devices.json", Clock::system(), &log);
    HostController::Environment env;
    auto shown = std::make_shared<std::promise<void>>();
    env.postToMain = [](std::function<void()> work) { work(); };
    env.pairingStore = store.get();
    HostController controller(env);
    controller.onChange = [&] {
        if (controller.state().pairingError) shown->set_value();
    };
    auto lookedUpOn = std::make_shared<std::promise<std::thread::id>>();
    controller.tailscaleAddress = [lookedUpOn]() -> std::optional<std::string> {
        lookedUpOn->set_value(std::this_thread::get_id());
        return std::nullopt;
    };
    controller.tailscaleDNSName = [] { return std::optional<std::string>(); };

    test::BusyPool pool;
    ASSERT_TRUE(pool.full());
    controller.startPairing();
    pool.release();
    auto thread = lookedUpOn->get_future();
    ASSERT_EQ(thread.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pool.isPoolThread(thread.get())) << "looked up on a thread of its own";
    // No address and no rendezvous host: the panel says no pairing is possible.
    ASSERT_EQ(shown->get_future().wait_for(10s), std::future_status::ready);
}
