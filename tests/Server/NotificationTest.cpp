#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LumetraNet/Common/NetError.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"

using namespace lumetra;

TEST(NotificationCenter, PostsByNameAndStopsAfterRemoval) {
    NotificationCenter center;
    int a = 0, b = 0;
    auto first = center.observe("A", [&] { ++a; });
    auto second = center.observe("B", [&] { ++b; });
    center.post("A");
    center.post("A");
    center.post("C");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 0);
    first.reset();
    center.post("A");
    EXPECT_EQ(a, 2);
}

TEST(NotificationCenter, ObserverMayCallBackIntoTheCenter) {
    NotificationCenter center;
    int inner = 0, outer = 0;
    NotificationCenter::Observer self;
    auto nested = center.observe("inner", [&] { ++inner; });
    self = center.observe("outer", [&] {
        ++outer;
        center.post("inner");                  // posting from an observer
        auto extra = center.observe("x", [] {});  // observing from an observer
        self.reset();                          // removing itself
    });
    center.post("outer");
    center.post("outer");
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 1);
}

TEST(NotificationCenter, RemovalWaitsForARunningCallback) {
    NotificationCenter center;
    std::atomic<bool> inside{false}, release{false}, finished{false};
    auto observer = center.observe("slow", [&] {
        inside = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    std::thread poster([&] { center.post("slow"); });
    while (!inside) std::this_thread::yield();
    std::thread remover([&] {
        observer.reset();
        EXPECT_TRUE(finished) << "reset() returned while the callback still ran";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    poster.join();
    remover.join();
}

TEST(NetLog, HandlerSwapsWhileAnotherThreadLogs) {
    std::atomic<int> built{0};
    NetLog::write([&] {
        ++built;
        return std::string("dropped");
    });
    EXPECT_EQ(built, 0) << "no handler: the line is not even built";

    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread logger([&] {
        while (!stop) NetLog::write([] { return std::string("line"); });
    });
    for (int i = 0; i < 2000 || received < 100; ++i) {
        auto counter = std::make_shared<int>(0);
        NetLog::setHandler([counter, &received](const std::string& line) {
            ++*counter;  // a released handler would touch freed memory here (ASan)
            if (line == "line") ++received;
        });
    }
    // A handler may replace the handler while it runs.
    NetLog::setHandler([](const std::string&) { NetLog::setHandler({}); });
    stop = true;
    logger.join();
    NetLog::write([] { return std::string("once more"); });
    EXPECT_FALSE(NetLog::handler());
    EXPECT_GT(received, 0);
    EXPECT_EQ(NetError("socket: errno 9").errorDescription(), "socket: errno 9");
}
