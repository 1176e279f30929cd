#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "LumetraNet/Common/UDPSocket.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

// Collects what a socket delivers, and whether each callback ran on the socket's queue.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<Bytes, SocketAddress>> datagrams;
    bool offQueue = false;

    void attach(UDPSocket& socket) {
        SerialQueue* queue = &socket.queue();
        socket.onReceive = [this, queue](ByteView data, const SocketAddress& from) {
            std::lock_guard guard(lock);
            if (!queue->isCurrent()) offQueue = true;
            datagrams.emplace_back(Bytes(data.begin(), data.end()), from);
            changed.notify_all();
        };
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return datagrams.size() >= count; });
    }
    size_t size() {
        std::lock_guard guard(lock);
        return datagrams.size();
    }
};

std::shared_ptr<UDPSocket> open(const std::shared_ptr<SerialQueue>& queue, const std::string& host = "127.0.0.1",
                                std::uint16_t port = 0) {
    auto socket = UDPSocket::create(host, port, queue);
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().description);
    return socket ? *socket : nullptr;
}

SocketAddress loopback(std::uint16_t port) { return SocketAddress(Bytes{127, 0, 0, 1}, port); }

}  // namespace

TEST(UDPSocket, BindsToFreePortsAndReportsBindFailures) {
    auto queue = SerialQueue::create("dev.lumetra.path");
    auto a = open(queue, "0.0.0.0");
    auto b = open(queue, "0.0.0.0");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->localAddress().host, (Bytes{0, 0, 0, 0}));
    EXPECT_NE(a->localAddress().port, 0);
    EXPECT_NE(a->localAddress().port, b->localAddress().port);

    auto taken = open(queue);
    ASSERT_TRUE(taken);
    std::uint16_t port = taken->localAddress().port;
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string error;
    } cases[] = {
        {"127.0.0.1", port, "bind 127.0.0.1:" + std::to_string(port) + ": errno 98"},  // in use
        {"192.0.2.1", 0, "bind 192.0.2.1:0: errno 99"},                                 // not local
        {"localhost", 0, "bind localhost:0: errno 22"},                                 // not numeric
    };
    for (const auto& c : cases) {
        auto result = UDPSocket::create(c.host, c.port, queue);
        ASSERT_FALSE(result) << c.host;
        EXPECT_EQ(result.error().description, c.error);
    }
}

TEST(UDPSocket, DeliversEveryDatagramOnTheQueueWithItsSender) {
    auto queue = SerialQueue::create("dev.lumetra.path");
    auto sender = open(SerialQueue::create("sender"));
    auto receiver = open(queue);
    ASSERT_TRUE(sender && receiver);
    Inbox inbox;
    inbox.attach(*receiver);

    // A burst, an empty datagram among it: the empty one is not delivered, none behind it is lost.
    constexpr size_t burst = 300;
    for (size_t i = 0; i < burst; ++i) {
        if (i == 10) sender->send({}, loopback(receiver->localAddress().port));
        Bytes payload(1 + i % 1400, static_cast<std::uint8_t>(i));
        sender->send(payload, loopback(receiver->localAddress().port));
    }
    ASSERT_TRUE(inbox.waitFor(burst));
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(inbox.lock);
    EXPECT_FALSE(inbox.offQueue);
    ASSERT_EQ(inbox.datagrams.size(), burst);
    for (size_t i = 0; i < burst; ++i) {
        EXPECT_EQ(inbox.datagrams[i].first, Bytes(1 + i % 1400, static_cast<std::uint8_t>(i)));
        EXPECT_EQ(inbox.datagrams[i].second, loopback(sender->localAddress().port));
    }
}

TEST(UDPSocket, NothingAfterCloseAndNothingToIPv6) {
    auto queue = SerialQueue::create("dev.lumetra.path");
    auto a = open(queue);
    auto b = open(queue);
    ASSERT_TRUE(a && b);
    Inbox atA, atB;
    atA.attach(*a);
    atB.attach(*b);

    a->send(asBytes("before"), loopback(b->localAddress().port));
    ASSERT_TRUE(atB.waitFor(1));
    a->send(asBytes("v6"), *SocketAddress::parse("::1", b->localAddress().port));

    b->close();
    EXPECT_TRUE(b->isClosed());
    queue->sync([] {});  // the descriptor is closed on the queue
    a->send(asBytes("to a closed socket"), loopback(b->localAddress().port));
    b->send(asBytes("from a closed socket"), loopback(a->localAddress().port));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(atB.size(), 1u);
    EXPECT_EQ(atA.size(), 0u);
}

TEST(UDPSocket, SendsRacingCloseNeverLeaveThroughAReusedDescriptor) {
    auto queue = SerialQueue::create("dev.lumetra.path");
    auto target = open(queue);
    ASSERT_TRUE(target);
    Inbox inbox;
    inbox.attach(*target);

    std::set<std::uint16_t> doomedPorts;  // every closed socket's, across the rounds
    for (int round = 0; round < 20; ++round) {
        auto doomed = open(queue);
        ASSERT_TRUE(doomed);
        doomedPorts.insert(doomed->localAddress().port);
        std::atomic<bool> stop{false};
        std::thread spammer([&] {
            while (!stop) doomed->send(asBytes("old"), target->localAddress());
        });
        std::this_thread::sleep_for(1ms);
        doomed->close();
        queue->sync([] {});
        // New sockets most likely get the old descriptor number back; none of them sends.
        std::vector<std::shared_ptr<UDPSocket>> fresh;
        for (int i = 0; i < 4; ++i) fresh.push_back(open(queue));
        std::this_thread::sleep_for(2ms);
        stop = true;
        spammer.join();
        queue->sync([] {});
        std::this_thread::sleep_for(5ms);
        std::lock_guard guard(inbox.lock);
        for (const auto& [data, from] : inbox.datagrams)
            for (const auto& s : fresh) {
                // A fresh socket may be given a closed one's port; their datagrams then look alike.
                if (doomedPorts.count(s->localAddress().port)) continue;
                ASSERT_NE(from.port, s->localAddress().port) << "round " << round;
            }
    }
}

TEST(Resolve, NumericNamesAndFailures) {
    auto local = resolveNow("127.0.0.1", 3478);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, loopback(3478));
    auto named = resolveNow("localhost", 443);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->port, 443);
    EXPECT_TRUE(named->isIPv4());
    // Reserved names fail without a query; an IPv6 literal fails in the system resolver (IPv4 only).
    for (std::string host : {"no-such-host.invalid", "invalid", "", "::1"}) {
        auto missing = resolveNow(host, 3478);
        ASSERT_FALSE(missing) << host;
        EXPECT_EQ(missing.error().description, "cannot resolve " + host);
        EXPECT_EQ(missing.error().next, NetError::Next::retry) << host;  // the network may not be up yet
    }

    auto queue = SerialQueue::create("dev.lumetra.path");
    std::promise<std::pair<bool, std::string>> done;
    resolve("no-such-host.invalid", 1, queue, [&](Result<SocketAddress, NetError> r) {
        done.set_value({queue->isCurrent(), r ? r->description() : r.error().description});
    });
    auto [onQueue, text] = done.get_future().get();
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(text, "cannot resolve no-such-host.invalid");
}
