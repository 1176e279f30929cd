// The usage pollers' fetch runs on the blocking-work pool, so it waits its turn when the pool is
// full, and its result is applied on the poller's queue while the poller lives.
#include <gtest/gtest.h>

#include <future>

#include "LumetraHost/Agents/UsagePolling.hpp"
#include "support/BusyPool.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

TEST(UsagePolling, FetchRunsOnTheBlockingWorkPoolAndAppliesOnTheQueue) {
    test::BusyPool pool;
    ASSERT_TRUE(pool.full());
    auto queue = SerialQueue::create("dev.lumetra.test.usage");
    auto alive = std::make_shared<int>(0);
    auto fetchedOn = std::make_shared<std::promise<std::thread::id>>();
    auto applied = std::make_shared<std::promise<std::pair<int, bool>>>();
    fetchInBackground(
        queue, alive,
        [fetchedOn] {
            fetchedOn->set_value(std::this_thread::get_id());
            return 7;
        },
        [applied, queue](int value) { applied->set_value({value, queue->isCurrent()}); });
    pool.release();

    auto thread = fetchedOn->get_future();
    ASSERT_EQ(thread.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pool.isPoolThread(thread.get())) << "fetched on a thread of its own";
    auto result = applied->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::make_pair(7, true));
}
