#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "LumetraNet/Common/NetError.hpp"

using namespace lumetra;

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
