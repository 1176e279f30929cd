// TurnClient against a real TURN server (coturn's turnserver) on 127.0.0.1. Each test starts its
// own server on a free port with a private directory; as root the test process first moves into
// a network namespace of its own that has only loopback.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "LumetraNet/Turn/TurnClient.hpp"
#include "support/FreePort.hpp"
#include "support/StunProbe.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Type = StunMessage::AttributeType;

namespace {

// Before any thread exists: a namespace of our own, so parallel runs cannot meet.
class LoopbackOnly : public testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags |= IFF_UP;
            ioctl(fd, SIOCSIFFLAGS, &request);
        }
        ::close(fd);
    }
};
[[maybe_unused]] testing::Environment* const loopbackOnly = testing::AddGlobalTestEnvironment(new LoopbackOnly);

SocketAddress loopback(std::uint16_t port) { return SocketAddress(Bytes{127, 0, 0, 1}, port); }

using test::freeUdpPort;

// One turnserver with a long-term user "user:pass" in realm "lumetra.test".
class TurnServer {
public:
    explicit TurnServer(std::vector<std::string> extra = {}) : port_(freeUdpPort()) {
        std::vector<std::string> args = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                         "--listening-port=" + std::to_string(port_), "--allow-loopback-peers",
                                         "--lt-cred-mech", "--realm=lumetra.test", "--user=user:pass", "--no-cli",
                                         "--no-tcp", "--no-tls", "--no-dtls", "--relay-threads=2",
                                         "--pidfile=" + dir_ + "/turnserver.pid", "--log-file=" + dir_ + "/turnserver.log",
                                         "--simple-log", "--no-stdout-log", "--db=" + dir_ + "/turndb"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out = dir_ + "/stdout";
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The server must not outlive a test that is killed on its time-out.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execvp("turnserver", argv.data());
            _exit(127);
        }
        ready_ = pid_ > 0 && test::answersStun(address());
    }
    ~TurnServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }

    bool ready() const { return ready_; }
    SocketAddress address() const { return loopback(port_); }
    std::string log() const { return test::readText(dir_ + "/turnserver.log"); }

private:
    std::uint16_t port_;
    test::TempDir folder_{"lumetra-turn"};
    std::string dir_ = folder_.string();
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A client with its own socket and path queue; ChannelData it receives is collected.
struct Peer {
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("dev.lumetra.path");
    std::shared_ptr<TurnClient> client;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::uint16_t, std::string>> received;

    Peer(const SocketAddress& server, std::string password = "pass") {
        auto socket = *UDPSocket::create("0.0.0.0", 0, queue);
        client = TurnClient::create(socket, {server}, "user", std::move(password), queue);
        std::weak_ptr<TurnClient> weak = client;
        socket->onReceive = [weak](ByteView data, const SocketAddress& from) {
            if (auto c = weak.lock()) c->handle(data, from);
        };
        client->onChannelData = [this](std::uint16_t channel, ByteView payload) {
            std::lock_guard guard(lock);
            received.emplace_back(channel, asString(payload));
            changed.notify_all();
        };
    }
    ~Peer() {
        queue->sync([&] { client->onChannelData = nullptr; });
        client->socket()->close();
    }

    SocketAddress relayed() { return queue->syncResult([&] { return client->relayed().value_or(SocketAddress()); }); }
    void sendThroughRelay(std::uint16_t channel, std::string_view text) {
        queue->sync([&] { client->socket()->send(ChannelData::encode(channel, asBytes(text)), client->server()); });
    }
    bool waitForData(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return received.size() >= count; });
    }
};

std::string text(const Status<NetError>& s) { return s ? "ok" : s.error().description; }

template <class F>
std::string outcome(F start) {
    std::promise<Status<NetError>> promise;
    start([&](Status<NetError> s) { promise.set_value(s); });
    auto future = promise.get_future();
    if (future.wait_for(20s) != std::future_status::ready) return "no completion";
    return text(future.get());
}

// Both allocations, then each side permits the other's relayed address and binds 0x4000 to it.
asio::awaitable<std::string> bindRelays(Peer& a, Peer& b, SerialQueue& driver) {
    for (Peer* p : {&a, &b}) {
        auto s = co_await p->client->allocate(asio::use_awaitable);
        if (!s) co_return "allocate: " + text(s);
    }
    Peer* pairs[2][2] = {{&a, &b}, {&b, &a}};
    for (auto& pair : pairs) {
        auto peer = pair[1]->relayed();
        auto permitted = co_await pair[0]->client->createPermission(peer, asio::use_awaitable);
        if (!permitted) co_return "permission: " + text(permitted);
        auto bound = co_await pair[0]->client->channelBind(0x4000, peer, asio::use_awaitable);
        if (!bound) co_return "channelBind: " + text(bound);
    }
    co_return driver.isCurrent() ? "ok" : "resumed off the driver's queue";
}

}  // namespace

TEST(TurnServer, TwoClientsExchangeDataBothWaysThroughBoundChannels) {
    TurnServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Peer a(server.address()), b(server.address());

    // The relay set-up as a coroutine would run it, on a queue of its own.
    auto driver = SerialQueue::create("test.driver");
    auto done = asio::co_spawn(executorOf(*driver), bindRelays(a, b, *driver), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(done.get(), "ok") << server.log();

    EXPECT_EQ(a.relayed().host, (Bytes{127, 0, 0, 1}));
    EXPECT_NE(a.relayed(), b.relayed());
    a.queue->sync([&] {
        EXPECT_EQ(a.client->mapped(), loopback(a.client->socket()->localAddress().port));
        EXPECT_GE(a.client->verifiedResponses(), 3);  // the server signs its answers
    });

    a.sendThroughRelay(0x4000, "from a");
    b.sendThroughRelay(0x4000, "from b");
    ASSERT_TRUE(a.waitForData(1) && b.waitForData(1));
    EXPECT_EQ(b.received[0], std::make_pair(std::uint16_t(0x4000), std::string("from a")));
    EXPECT_EQ(a.received[0], std::make_pair(std::uint16_t(0x4000), std::string("from b")));
}

TEST(TurnServer, RefreshKeepsTheAllocationAndReleaseEndsIt) {
    // Allocations live 6 s unless refreshed; nonces go stale after 2 s, so refreshes are
    // answered 438 first and must retry with the new nonce.
    TurnServer server({"--max-allocate-lifetime=6", "--stale-nonce=2"});
    ASSERT_TRUE(server.ready()) << server.log();
    Peer kept(server.address()), lapsed(server.address());
    ASSERT_EQ(outcome([&](auto cb) { kept.client->allocate(cb); }), "ok");
    ASSERT_EQ(outcome([&](auto cb) { lapsed.client->allocate(cb); }), "ok");

    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(outcome([&](auto cb) { kept.client->refresh(600, cb); }), "ok") << server.log();
    std::this_thread::sleep_for(4000ms);  // past the 6 s the first allocations had
    EXPECT_EQ(outcome([&](auto cb) { kept.client->refresh(600, cb); }), "ok") << server.log();
    EXPECT_EQ(outcome([&](auto cb) { lapsed.client->refresh(600, cb); }).substr(0, 19), "refresh failed: 437");

    std::promise<void> released;
    kept.client->release([&] { released.set_value(); });
    ASSERT_EQ(released.get_future().wait_for(20s), std::future_status::ready);
    std::this_thread::sleep_for(2500ms);  // the server removes ended allocations on its next tick
    EXPECT_EQ(outcome([&](auto cb) { kept.client->refresh(600, cb); }).substr(0, 19), "refresh failed: 437");
}

TEST(TurnServer, WrongPasswordFailsTheAllocation) {
    TurnServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Peer intruder(server.address(), "wrong");
    EXPECT_EQ(outcome([&](auto cb) { intruder.client->allocate(cb); }), "allocate failed: 401 Unauthorized");
    intruder.queue->sync([&] { EXPECT_FALSE(intruder.client->relayed()); });
}

TEST(TurnServer, SilentServerFailsAfterSevenAndAHalfSeconds) {
    auto queue = SerialQueue::create("test.silent");
    auto silent = *UDPSocket::create("127.0.0.1", 0, queue);
    std::atomic<int> copies{0};
    silent->onReceive = [&](ByteView, const SocketAddress&) { ++copies; };
    Peer peer(loopback(silent->localAddress().port));

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&](auto cb) { peer.client->allocate(cb); }), "allocate timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 7400ms);  // not given up early
    EXPECT_EQ(copies.load(), 4);
    silent->close();
    queue->sync([&] { silent->onReceive = nullptr; });
}
