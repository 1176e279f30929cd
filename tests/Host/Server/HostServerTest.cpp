#include <gtest/gtest.h>

#include "Host/Server/ServerHarness.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using serverevent::Listening;

namespace {

msg::Hello hello(uint16_t version = lumetraProtocolVersion) {
    msg::Hello h;
    h.version = version;
    h.clientName = "test phone";
    return h;
}

HostConfig configWith(uint16_t port, bool requirePairing, bool testMode = false) {
    HostConfig c;
    c.port = port;
    c.requirePairing = requirePairing;
    c.allowLoopbackForTesting = testMode;
    c.allowedLoginNames = {"alice@example.com"};
    return c;
}

}  // namespace

TEST(HostServer, LoopbackTestModeAdmitsWithoutWhoisAndAnswersHello) {
    ServerHarness h;
    auto port = freeTcpPort();
    h.start(configWith(port, true, true));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(h.eventsOf<Listening>(), std::vector{Listening{address}});
    EXPECT_EQ(h.countLines("listening on " + address + " (no TLS)"), 1u);

    TestPhone phone("127.0.0.1", port);
    ASSERT_TRUE(phone.connected);
    phone.send(msg::Ping{9, 123});
    phone.send(hello());
    auto got = phone.receive(2);
    ASSERT_GE(got.size(), 2u);  // what follows helloAck may come in the same read
    EXPECT_EQ(got[0], Message(msg::Pong{9, 123}));
    EXPECT_EQ(got[1], Message(msg::HelloAck{5, hostName()}));
    EXPECT_TRUE(h.waitForLine("session started: 本机（测试模式） (127.0.0.1)"));
    phone.send(msg::Bye{});
    EXPECT_TRUE(phone.waitForEnd());
    EXPECT_TRUE(h.waitForLine("session ended after 0m0s: 本机（测试模式）: client ended the session"));
    h.settle();
    EXPECT_EQ(h.eventsOf<serverevent::SessionStarted>().size(), 1u);
    const std::vector ended{serverevent::SessionEnded{"本机（测试模式）", "client ended the session"}};
    EXPECT_EQ(h.eventsOf<serverevent::SessionEnded>(), ended);
    EXPECT_EQ(h.tool.calls(), "");  // no whois for a loopback peer in test mode
}

// Connections that end before hello each leave a line with the peer and the reason.
TEST(HostServer, ClosesBeforeHelloAreLoggedWithTheirReason) {
    ServerHarness h;
    auto port = freeTcpPort();
    h.start(configWith(port, true, true));
    {
        TestPhone silent("127.0.0.1", port);
        ASSERT_TRUE(silent.connected);
    }
    EXPECT_TRUE(h.waitForLine("connection from 127.0.0.1 closed before hello: client disconnected"));
    TestPhone garbage("127.0.0.1", port);
    ASSERT_TRUE(garbage.connected);
    garbage.sendRaw(Bytes(16, 0xff));
    EXPECT_TRUE(garbage.waitForEnd());
    EXPECT_TRUE(h.waitForLine("connection from 127.0.0.1 closed before hello: protocol error: "));
}

// Silent peers beyond the cap of one address push out the oldest of them, never a phone that
// came after them; the one that says hello gets its session.
TEST(HostServer, SilentConnectionsAreCappedOldestFirst) {
    ServerHarness h;
    auto port = freeTcpPort();
    h.start(configWith(port, true, true));
    std::vector<std::unique_ptr<TestPhone>> silent;
    const size_t extra = 3;
    for (size_t i = 0; i < HostServer::maxAwaitingHelloPerAddress + extra; ++i) {
        silent.push_back(std::make_unique<TestPhone>("127.0.0.1", port));
        ASSERT_TRUE(silent.back()->connected);
    }
    for (size_t i = 0; i < extra; ++i) EXPECT_TRUE(silent[i]->waitForEnd()) << "silent peer " << i << " was kept";
    EXPECT_TRUE(h.waitForLine("connection from 127.0.0.1 closed before hello: too many connections waiting for hello"));
    TestPhone phone("127.0.0.1", port);
    ASSERT_TRUE(phone.connected);
    phone.send(hello());
    auto got = phone.receive(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], Message(msg::HelloAck{5, hostName()}));
    EXPECT_TRUE(h.waitForLine("session started: 本机（测试模式） (127.0.0.1)"));
}

// Once stopped, the server says nothing more: sessions that end afterwards (one after hello,
// one before) leave no line and no event, and its port is closed.
TEST(HostServer, AStoppedServerSaysNothingMoreAndClosesItsPort) {
    ServerHarness h;
    auto port = freeTcpPort();
    h.start(configWith(port, true, true));
    auto phone = std::make_unique<TestPhone>("127.0.0.1", port);
    auto silent = std::make_unique<TestPhone>("127.0.0.1", port);
    ASSERT_TRUE(phone->connected && silent->connected);
    phone->send(hello());
    ASSERT_FALSE(phone->receive(1).empty());
    ASSERT_TRUE(h.waitForLine("session started: 本机（测试模式） (127.0.0.1)"));
    h.server->stop();
    const auto lines = h.logLines();
    const auto events = h.events().size();

    phone.reset();
    silent.reset();
    auto closed = [&] {
        std::lock_guard guard(h.sessions->lock);
        return h.sessions->releases.size() == 2;
    };
    ASSERT_TRUE(waitUntil(closed, 10s));
    test::settle({&h.server->queue()}, 5, {}, 20ms);  // the closes' hops to the server
    EXPECT_EQ(h.logLines(), lines);
    EXPECT_EQ(h.events().size(), events);
    EXPECT_FALSE(TestPhone("127.0.0.1", port).connected);
}

// A peer that is not a Tailscale address never reaches whois; it gets the unauthorized message
// (after the handshake when keys are required) and is closed.
TEST(HostServer, PeerOutsideTheTailnetIsRefusedWithTheErrorMessage) {
    for (bool pairing : {false, true}) {
        ServerHarness h;
        auto key = h.pairPhone();
        auto port = freeTcpPort("127.0.0.2");
        h.setOwnAddress("127.0.0.2");
        h.start(configWith(port, pairing));
        TestPhone phone("127.0.0.2", port, pairing ? std::optional(key) : std::nullopt);
        ASSERT_TRUE(phone.connected);
        EXPECT_EQ(phone.handshake, pairing);
        auto got = phone.receive(1);
        ASSERT_EQ(got.size(), 1u) << pairing;
        EXPECT_EQ(got[0], Message(msg::Error{ErrorCode::unauthorized, "未授权"}));
        EXPECT_TRUE(phone.waitForEnd());
        EXPECT_TRUE(h.waitForLine("rejected 127.0.0.1: 不是 Tailscale 地址"));
        h.settle();
        const std::vector rejected{serverevent::Rejected{"127.0.0.1：不是 Tailscale 地址"}};
        EXPECT_EQ(h.eventsOf<serverevent::Rejected>(), rejected);
        EXPECT_EQ(h.tool.calls(), "");
    }
}

TEST(HostServer, ListenerFollowsTheAddressAndTheKeysWhilePairingIsRequired) {
    ServerHarness h;
    auto port = freeTcpPort("127.0.0.2");
    h.start(configWith(port, true));
    const std::string waiting = "no Tailscale address; waiting for Tailscale";
    EXPECT_EQ(h.countLines(waiting), 1u);
    h.tick();
    h.pairPhone();  // new keys, still no address: the state is the same
    h.settle();
    h.tick();
    EXPECT_EQ(h.countLines(waiting), 1u);  // said when the state began, not at every check
    EXPECT_EQ(h.eventsOf<Listening>(), (std::vector{Listening{std::nullopt, waiting}}));

    h.setOwnAddress("127.0.0.2");
    h.tick();
    const std::string listening = "listening on 127.0.0.2:" + std::to_string(port);
    EXPECT_EQ(h.countLines(listening + " (TLS, 1 paired)"), 1u);
    h.tick();
    EXPECT_EQ(h.countLines(listening), 1u);  // same address, same keys: kept

    auto key = h.pairPhone();  // a pairing change rebuilds with the new keys
    h.settle();
    EXPECT_GT(h.countLines(listening), 1u);
    EXPECT_EQ(h.logLines().back(), listening + " (TLS, 2 paired)");
    TestPhone phone("127.0.0.2", port, key);
    EXPECT_TRUE(phone.handshake);

    h.setOwnAddress(std::nullopt);
    h.tick();
    EXPECT_EQ(h.countLines(waiting), 2u);  // a change: said again
    EXPECT_EQ(h.eventsOf<Listening>().back(), (Listening{std::nullopt, waiting}));
    h.tick();
    h.tick();
    EXPECT_EQ(h.countLines(waiting), 2u);
}

TEST(HostServer, WithoutPairingOrInTestModeKeyChangesKeepTheListener) {
    struct Case {
        bool testMode;
        const char* host;
    };
    for (auto c : {Case{false, "127.0.0.2"}, Case{true, "127.0.0.1"}}) {
        ServerHarness h;
        auto port = freeTcpPort(c.host);
        h.start(configWith(port, /*requirePairing=*/c.testMode, c.testMode));
        if (!c.testMode) {
            // Pairing off and no address: nothing is said.
            EXPECT_EQ(h.countLines("no Tailscale address"), 0u);
            EXPECT_TRUE(h.eventsOf<Listening>().empty());
            h.setOwnAddress(c.host);
            h.tick();
        }
        const std::string listening = std::string("listening on ") + c.host + ":" + std::to_string(port) + " (no TLS)";
        EXPECT_EQ(h.countLines(listening), 1u) << c.host;
        h.pairPhone();
        h.settle();
        h.tick();
        EXPECT_EQ(h.countLines("listening on"), 1u) << c.host;
    }
}

TEST(HostServer, OwnLoginIsLearnedOffTheQueueAndAFailureIsLoggedOnce) {
    ServerHarness h;
    auto port = freeTcpPort("127.0.0.2");
    h.setOwnAddress("127.0.0.2");
    h.tool.setWhoisMode("127.0.0.2", "hang");
    auto config = configWith(port, false);
    config.allowedLoginNames.clear();
    h.start(config);
    // The tool hangs; the queue does not.
    auto before = std::chrono::steady_clock::now();
    h.server->queue().sync([] {});
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(h.waitForLine("listening on 127.0.0.2"));

    const std::string failure = "whois for this computer failed, so every connection is refused until it works: ";
    EXPECT_TRUE(h.waitForLine(failure + "tailscale CLI timed out", 30s));
    h.tool.setWhoisMode("127.0.0.2", "fail");
    h.tick();
    std::this_thread::sleep_for(500ms);
    h.settle();
    EXPECT_EQ(h.countLines(failure), 1u);  // once per process

    h.tool.setWhoisMode("127.0.0.2", "ok");
    h.tool.setWhois("127.0.0.2", FakeTailscale::whoisFor("Alice@Example.com", "workstation"));
    h.tick();
    EXPECT_TRUE(h.waitForLine("allowed logins: Alice@Example.com"));
    h.settle();
    const std::vector learned{serverevent::AllowedLogins{{"Alice@Example.com"}}};
    EXPECT_EQ(h.eventsOf<serverevent::AllowedLogins>(), learned);
    h.tick();
    h.settle();
    EXPECT_EQ(h.countLines("allowed logins"), 1u);  // learned once
}

TEST(HostServer, AFailedListenerWaitsAPauseThatDoublesUpToThirtySeconds) {
    using D = std::chrono::milliseconds;
    const std::pair<int, D> table[] = {{1, D(500)},    {2, D(1'000)},  {3, D(2'000)},  {4, D(4'000)},
                                       {5, D(8'000)},  {6, D(16'000)}, {7, D(30'000)}, {8, D(30'000)},
                                       {40, D(30'000)}, {1'000'000, D(30'000)}};
    for (auto [failures, pause] : table) EXPECT_EQ(HostServer::listenRetryDelay(failures), pause) << failures;
}

// A port in use: retried after 0.5, 1, 2, 4 s... (the 5-second checks between add no
// attempt), said once with the address and the port, and listened on once it is free.
TEST(HostServer, APortInUseIsTriedAgainWithGrowingPausesAndSaidOnce) {
    ServerHarness h;
    auto port = freeTcpPort("127.0.0.2");
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    h.setOwnAddress("127.0.0.2");
    h.start(configWith(port, false));
    const std::string address = "127.0.0.2:" + std::to_string(port);
    const std::string failed = "listening on " + address + " failed: Address already in use";
    EXPECT_EQ(h.countLines(failed), 1u);
    // Attempts at 0.5, 1.5 and 3.5 s fail alike; the port is freed at 4 s. The check at 5 s
    // leaves it to the attempt at 7.5 s.
    using D = std::chrono::milliseconds;
    auto advanceTo = [&, now = D(0)](D until) mutable {
        for (; now < until; now += D(100)) {
            h.clock.advance(D(100));
            h.settle();
        }
    };
    advanceTo(D(4'000));
    EXPECT_EQ(h.countLines(failed), 1u);
    ::close(blocker);
    advanceTo(D(7'400));
    std::this_thread::sleep_for(200ms);
    h.settle();
    EXPECT_EQ(h.countLines("listening on " + address + " (no TLS)"), 0u) << "tried again before its pause was over";
    advanceTo(D(7'500));
    EXPECT_TRUE(h.waitForLine("listening on " + address + " (no TLS)"));
    EXPECT_EQ(h.countLines("listening on " + address), 2u);  // the failure once, then ready
    h.settle();
    const std::vector listening{Listening{std::nullopt, failed}, Listening{address}};
    EXPECT_EQ(h.eventsOf<Listening>(), listening);
}
