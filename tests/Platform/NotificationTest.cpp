#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
