// The datagram proxy's routing and counters, with real sockets on 127.0.0.1 standing in for the
// QUIC endpoint, the peer and a TURN server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "LumetraNet/Path/DatagramProxy.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

SocketAddress loopback(std::uint16_t port) { return SocketAddress(Bytes{127, 0, 0, 1}, port); }

// A socket that records what it receives.
struct Endpoint {
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.endpoint");
    std::shared_ptr<UDPSocket> socket = *UDPSocket::create("127.0.0.1", 0, queue);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, SocketAddress>> got;

    Endpoint() {
        socket->onReceive = [this](ByteView data, const SocketAddress& from) {
            std::lock_guard guard(lock);
            got.emplace_back(asString(data), from);
            changed.notify_all();
        };
    }
    ~Endpoint() {
        socket->close();
        queue->sync([&] { socket->onReceive = nullptr; });
    }
    SocketAddress address() const { return socket->localAddress(); }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 2s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return got.size() >= count; });
    }
    size_t count() {
        std::lock_guard guard(lock);
        return got.size();
    }
};

Bytes stunRequest() {
    return StunMessage(StunMessage::Method::binding, StunMessage::Class::request, StunMessage::newTransactionID()).encode();
}

struct ProxyFixture : testing::Test {
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("dev.lumetra.path");
    std::shared_ptr<DatagramProxy> proxy = *DatagramProxy::create(queue);
    std::vector<std::pair<std::string, SocketAddress>> other;
    std::vector<std::pair<std::string, std::uint16_t>> relayed;

    void SetUp() override {
        queue->sync([&] {
            proxy->onOtherDatagram = [this](ByteView d, const SocketAddress& from) { other.emplace_back(asString(d), from); };
            proxy->onRelayedStun = [this](ByteView d, const DatagramProxy::Path& p) {
                relayed.emplace_back(asString(d), std::get<DatagramProxy::Turn>(p).channel);
            };
        });
    }
    void TearDown() override { queue->sync([&] { proxy->close(); }); }
    template <class F>
    auto onQueue(F f) {
        return queue->syncResult(f);
    }
    SocketAddress networkAddress() { return loopback(proxy->network()->localAddress().port); }
    SocketAddress localAddress() { return proxy->local()->localAddress(); }
};

}  // namespace

TEST_F(ProxyFixture, NetworkDatagramsGoToQuicOnlyFromValidatedPeersAndWhenNotStun) {
    Endpoint quic, peer, stranger;
    onQueue([&] {
        proxy->quicEndpoint = quic.address();
        proxy->validatedPeers.insert(peer.address());
    });
    peer.socket->send(asBytes("quic-1"), networkAddress());
    ASSERT_TRUE(quic.waitFor(1));
    EXPECT_EQ(quic.got[0].first, "quic-1");
    EXPECT_EQ(quic.got[0].second, localAddress());

    auto stun = stunRequest();
    peer.socket->send(stun, networkAddress());
    stranger.socket->send(asBytes("not validated"), networkAddress());
    for (int i = 0; i < 200 && onQueue([&] { return other.size(); }) < 2; ++i) std::this_thread::sleep_for(5ms);
    onQueue([&] {
        ASSERT_EQ(other.size(), 2u);
        EXPECT_EQ(other[0], std::make_pair(asString(stun), peer.address()));
        EXPECT_EQ(other[1], std::make_pair(std::string("not validated"), stranger.address()));
        EXPECT_EQ(proxy->received, 1);
        EXPECT_TRUE(proxy->lastReceived.has_value());
    });
    EXPECT_EQ(quic.count(), 1u);
}

TEST_F(ProxyFixture, LocalDatagramsFollowTheEndpointTheCapAndThePath) {
    Endpoint quic, peer, intruder;
    quic.socket->send(asBytes("before path"), localAddress());  // learned as the endpoint, then dropped
    for (int i = 0; i < 200 && !onQueue([&] { return proxy->quicEndpoint.has_value(); }); ++i)
        std::this_thread::sleep_for(5ms);
    onQueue([&] {
        EXPECT_EQ(proxy->quicEndpoint, quic.address());
        EXPECT_EQ(proxy->sent, 0);
        proxy->path = DatagramProxy::Direct{peer.address()};
    });
    quic.socket->send(Bytes(1350, 'a'), localAddress());
    quic.socket->send(Bytes(1351, 'b'), localAddress());
    intruder.socket->send(asBytes("foreign"), localAddress());
    quic.socket->send(asBytes("last"), localAddress());
    ASSERT_TRUE(peer.waitFor(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.count(), 2u);
    EXPECT_EQ(peer.got[0].first.size(), 1350u);
    EXPECT_EQ(peer.got[1].first, "last");
    onQueue([&] {
        EXPECT_EQ(proxy->sent, 2);
        EXPECT_EQ(proxy->largestSent, 1350);
        EXPECT_EQ(proxy->droppedOversize, 1);
        EXPECT_EQ(proxy->ignoredLocal, 1);
        EXPECT_EQ(proxy->ignoredLocalPort, intruder.address().port);
        EXPECT_EQ(proxy->summary(), "sent 2, received 0, dropped 1 oversize, ignored 1 from local port " +
                                        std::to_string(intruder.address().port));
    });
}

TEST_F(ProxyFixture, TurnPathFramesChannelDataAndTheTestSwitchDropsByIdentity) {
    Endpoint server, quic;
    auto client = TurnClient::create(proxy->network(), {server.address()}, "u", "p", queue);
    auto other = TurnClient::create(proxy->network(), {server.address()}, "u", "p", queue);
    onQueue([&] {
        proxy->turns.push_back(client);
        proxy->quicEndpoint = quic.address();
        EXPECT_TRUE(proxy->send(asBytes("abcde"), DatagramProxy::Turn{client, 0x4000}));
        proxy->blockedTurn = other;  // another client: not this route
        EXPECT_TRUE(proxy->send(asBytes("xy"), DatagramProxy::Turn{client, 0x4001}));
        proxy->blockedTurn = client;
        EXPECT_FALSE(proxy->send(asBytes("dropped"), DatagramProxy::Turn{client, 0x4000}));
        EXPECT_EQ(proxy->droppedBlocked, 1);
    });
    ASSERT_TRUE(server.waitFor(2));
    EXPECT_EQ(server.got[0].first, std::string("\x40\x00\x00\x05" "abcde\0\0\0", 12));
    EXPECT_EQ(server.got[1].first, std::string("\x40\x01\x00\x02" "xy\0\0", 8));
    EXPECT_EQ(server.got[0].second, networkAddress());

    // From the TURN server's address: the client consumes it, even when that address is validated.
    onQueue([&] { proxy->validatedPeers.insert(server.address()); });
    server.socket->send(asBytes("from the server"), networkAddress());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(quic.count(), 0u);
    onQueue([&] { EXPECT_TRUE(this->other.empty()); });

    // ChannelData from the client: only the bound channel; STUN to onRelayedStun, the rest to QUIC.
    auto stun = stunRequest();
    onQueue([&] {
        proxy->receiveFromTurn(asBytes("wrong channel"), 0x4001, client, 0x4000);
        proxy->receiveFromTurn(stun, 0x4000, client, 0x4000);
        proxy->receiveFromTurn(asBytes("quic via relay"), 0x4000, client, 0x4000);
    });
    ASSERT_TRUE(quic.waitFor(1));
    EXPECT_EQ(quic.got[0].first, "quic via relay");
    onQueue([&] {
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(relayed[0].second, 0x4000);
        EXPECT_EQ(proxy->received, 1);
    });
}

TEST_F(ProxyFixture, RelaySocketServesOnlyItsTurnClient) {
    Endpoint server, quic;
    auto relay = *proxy->addRelaySocket();
    auto backup = TurnClient::create(relay, {server.address()}, "u", "p", queue);
    onQueue([&] {
        proxy->turns.push_back(backup);
        proxy->quicEndpoint = quic.address();
        proxy->validatedPeers.insert(server.address());
        proxy->send(asBytes("via backup"), DatagramProxy::Turn{backup, 0x4001});
    });
    ASSERT_TRUE(server.waitFor(1));
    EXPECT_EQ(server.got[0].second.port, relay->localAddress().port);
    Endpoint stranger;
    stranger.socket->send(asBytes("stray"), loopback(relay->localAddress().port));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(quic.count(), 0u);
    onQueue([&] { EXPECT_TRUE(other.empty()); });
}

TEST_F(ProxyFixture, FreshSummaryAndNoPathDropsSilently) {
    Endpoint quic;
    quic.socket->send(asBytes("x"), localAddress());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(onQueue([&] { return proxy->summary(); }), "sent 0, received 0");
}

TEST_F(ProxyFixture, CloseStopsEverySocket) {
    Endpoint peer;
    auto relay = *proxy->addRelaySocket();
    onQueue([&] { proxy->close(); });
    EXPECT_TRUE(proxy->network()->isClosed());
    EXPECT_TRUE(proxy->local()->isClosed());
    EXPECT_TRUE(relay->isClosed());
}
