#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "Platform/Dispatch/BlockingWork.hpp"
#include "Platform/Dispatch/Once.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInOrderOneAtATime) {
    auto queue = SerialQueue::create("test.order");
    std::vector<int> seen;
    std::atomic<int> inside{0};
    bool overlapped = false;
    for (int i = 0; i < 1000; ++i) {
        queue->async([&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            inside.fetch_sub(1);
        });
    }
    queue->sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncOnOwnQueueRunsInline) {
    auto queue = SerialQueue::create("test.inline");
    bool ran = false;
    queue->sync([&] {
        EXPECT_TRUE(queue->isCurrent());
        queue->sync([&] { ran = true; });  // would deadlock if it posted
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(queue->syncResult([] { return 42; }), 42);
}

TEST(SerialQueue, SyncPassesExceptionsBack) {
    auto queue = SerialQueue::create("test.throw");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(queue->syncResult([] { return 1; }), 1);  // the queue still works
}

TEST(SerialQueue, RealTimersFireAndCancel) {
    auto queue = SerialQueue::create("test.timer");
    std::promise<void> fired;
    std::atomic<bool> cancelledRan{false};
    auto cancelled = queue->after(20ms, [&] { cancelledRan = true; });
    queue->after(30ms, [&] {
        EXPECT_TRUE(queue->isCurrent());
        fired.set_value();
    });
    cancelled.cancel();
    EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cancelledRan);
}

// At exit the pool joins its threads: work in progress finishes before the process ends, and
// what was only queued is not run.
TEST(SerialQueue, ExitWaitsForTheWorkAtHand) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto a = SerialQueue::create("test.exit.a");
            std::promise<void> started;
            a->async([&started] {
                started.set_value();
                std::this_thread::sleep_for(300ms);  // the pool stops meanwhile
                std::fputs("finished the work at hand\n", stderr);
            });
            a->async([] { std::fputs("queued work ran\n", stderr); });
            started.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^finished the work at hand\n$");
}

// No exit waits on a thread that is still running: not on a pool thread whose work never ends,
// nor on a thread inside the main queue (the tray app runs it on a thread of its own, and a
// library may end the process while it runs). An exit that hung would be ended by the alarm.
TEST(SerialQueue, ExitDoesNotWaitForThreadsThatStillRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> start;
    } cases[] = {
        {"work on the pool that never ends",
         [] {
             static std::promise<void> never;
             std::promise<void> started;
             SerialQueue::create("test.exit.stuck")->async([&started] {
                 started.set_value();
                 never.get_future().wait();
             });
             started.get_future().wait();
         }},
        {"a thread inside the main queue",
         [] {
             std::thread([] { MainQueue::run(); }).detach();
             while (!MainQueue::isRunning()) std::this_thread::sleep_for(1ms);
             std::promise<void> ran;
             onMain([&ran] { ran.set_value(); });
             ran.get_future().wait();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::alarm(10);
                c.start();
                std::exit(3);
            },
            ::testing::ExitedWithCode(3), "");
    }
}

#ifndef NDEBUG
TEST(SerialQueue, ConfinedWorkOffItsQueueStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto q = SerialQueue::create("test.confined");
    q->sync([&] { LUMETRA_ASSERT_ON(*q); });  // on its queue: fine
    EXPECT_DEATH(LUMETRA_ASSERT_ON(*q), "must run on queue test.confined");
}
#endif

// The annotated mutex and guards work as locks, including under a condition variable.
TEST(Mutex, GuardsAndWaitsLikeTheStandardOne) {
    struct Box {
        Mutex lock;
        std::condition_variable_any changed;
        int value LUMETRA_GUARDED_BY(lock) = 0;
    } box;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                LockGuard guard(box.lock);
                ++box.value;
            }
            box.changed.notify_all();
        });
    {
        UniqueLock guard(box.lock);
        box.changed.wait(guard, [&]() LUMETRA_REQUIRES(box.lock) { return box.value == 4000; });
        EXPECT_EQ(box.value, 4000);
    }
    for (auto& t : adders) t.join();
    if (box.lock.try_lock())
        box.lock.unlock();
    else
        ADD_FAILURE() << "left locked";
}

// Blocking work never takes more than the pool's bound of threads; what is beyond it waits its
// turn and still runs, and a result hops back to the caller's queue.
TEST(BlockingWork, AtMostTheBoundRunsAtOnceAndTheRestWaitTheirTurn) {
    constexpr int items = int(blocking::maxThreads) * 2;
    std::atomic<int> running{0}, most{0}, finished{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < items; ++i) {
        blocking::run([&, released] {
            int now = ++running;
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            released.wait();
            --running;
            ++finished;
        });
    }
    for (int i = 0; i < 200 && running < int(blocking::maxThreads); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running, int(blocking::maxThreads));
    release.set_value();
    for (int i = 0; i < 500 && finished < items; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished, items);
    EXPECT_EQ(most, int(blocking::maxThreads));

    auto queue = SerialQueue::create("test.blocking");
    std::promise<std::pair<bool, int>> hopped;
    blocking::runThenHop<int>([] { return 42; }, queue,
                              [&](int value) { hopped.set_value({queue->isCurrent(), value}); });
    EXPECT_EQ(hopped.get_future().get(), std::make_pair(true, 42));
}

TEST(ManualClock, TimersFireInDeadlineOrderOnlyWhenAdvanced) {
    ManualClock clock;
    auto a = SerialQueue::create("test.a", clock);
    auto b = SerialQueue::create("test.b", clock);
    std::vector<std::string> order;
    std::mutex lock;
    auto note = [&](std::string s) {
        std::lock_guard g(lock);
        order.push_back(std::move(s));
    };
    a->after(5s, [&] { note("a5"); });
    b->after(2s, [&] { note("b2"); });
    a->after(20s, [&] { note("a20"); });
    auto start = clock.now();
    clock.advance(4s);
    EXPECT_EQ(order, (std::vector<std::string>{"b2"}));
    clock.advance(16s);
    EXPECT_EQ(order, (std::vector<std::string>{"b2", "a5", "a20"}));
    EXPECT_EQ(clock.now() - start, 20s);
}

TEST(ManualClock, RepeatingTimerTicksAndStopsWhenDestroyed) {
    ManualClock clock;
    auto queue = SerialQueue::create("test.repeat", clock);
    int ticks = 0;
    std::vector<Clock::TimePoint> when;
    auto timer = queue->repeating(1s, [&] {
        ++ticks;
        when.push_back(clock.now());
    });
    clock.advance(10500ms);
    EXPECT_EQ(ticks, 10);
    ASSERT_GE(when.size(), 2u);
    EXPECT_EQ(when[1] - when[0], 1s);
    timer.reset();
    clock.advance(10s);
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, WorkScheduledByATimerInTheWindowAlsoRuns) {
    ManualClock clock;
    auto queue = SerialQueue::create("test.chain", clock);
    int stage = 0;
    queue->after(1s, [&] {
        stage = 1;
        queue->after(1s, [&] { stage = 2; });
    });
    clock.advance(3s);
    EXPECT_EQ(stage, 2);
}

TEST(OnceCompletion, RunsExactlyOnceAcrossThreads) {
    std::atomic<int> calls{0};
    OnceCompletion<int> once([&](int) { calls++; });
    std::vector<std::thread> threads;
    std::atomic<int> winners{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            if (once(i)) winners++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(once.isDone());
}

TEST(MainQueue, RunsPostedWorkUntilStopped) {
    std::thread main([] { MainQueue::run(); });
    while (!MainQueue::isRunning()) std::this_thread::sleep_for(1ms);
    std::promise<bool> onMainThread;
    onMain([&] { onMainThread.set_value(MainQueue::shared().isCurrent()); });
    EXPECT_TRUE(onMainThread.get_future().get());
    MainQueue::stop();
    main.join();
    EXPECT_FALSE(MainQueue::isRunning());
}
