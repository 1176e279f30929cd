// Our QUIC server and client through two datagram proxies, as a remote session runs: the host's
// proxy faces the loopback listener, the phone's proxy the client; between them a direct UDP path
// or a relay on coturn's turnserver.
#include <gtest/gtest.h>

#include <thread>

#include "Net/Quic/QuicPathSupport.hpp"

namespace lumetra {
namespace {

using test::Proxies;
using test::QuicEnd;
using test::StreamDriver;
using State = Connection::State;
using namespace std::chrono_literals;

class QuicThroughProxies : public ::testing::TestWithParam<bool> {};

TEST_P(QuicThroughProxies, PinnedRoundTripAndBulkWithinTheCap) {
    bool throughTurn = GetParam();
    auto serverIdentity = test::makeIdentity("mac");
    auto clientIdentity = test::makeIdentity("phone");
    auto server = QuicEnd::make(serverIdentity, true, true);
    auto client = QuicEnd::make(clientIdentity, false, true);
    ASSERT_TRUE(server.endpoint && client.endpoint);

    Proxies proxies;
    std::unique_ptr<test::TurnServer> turn;
    if (throughTurn) {
        turn = test::startTurnServer();
        ASSERT_TRUE(turn->ready()) << turn->log();
        auto error = proxies.relayed(server.endpoint->localAddress(), test::addressOf(*turn));
        ASSERT_EQ(error, "") << turn->log();
    } else {
        proxies.direct(server.endpoint->localAddress());
    }

    StreamDriver phone(client.endpoint->connect(test::phoneSide(proxies)));
    auto ready = phone.nextState();
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->state, State::ready) << (ready->error ? ready->error->text : "");
    EXPECT_EQ(phone.stream().peerFingerprint(), serverIdentity->fingerprint());

    ASSERT_FALSE(phone.send(toBytes("hello")));
    auto arrived = server.arrived->take();
    ASSERT_TRUE(arrived);
    StreamDriver mac(std::move(*arrived));
    ASSERT_EQ(mac.nextState()->state, State::ready);
    EXPECT_EQ(mac.stream().peerFingerprint(), clientIdentity->fingerprint());
    // The host tells sessions apart by the port of its proxy's loopback socket.
    EXPECT_EQ(mac.stream().remotePort(), proxies.host->local()->localAddress().port);
    EXPECT_EQ(asString(mac.receiveExactly(5).data), "hello");

    // A keyframe-sized burst each way.
    Bytes big(4 * 1024 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_FALSE(mac.send(big));
    auto back = phone.receiveExactly(big.size());
    ASSERT_FALSE(back.error) << back.error->text;
    EXPECT_TRUE(back.data == big);
    ASSERT_FALSE(phone.send(big));
    EXPECT_TRUE(mac.receiveExactly(big.size()).data == big);

    EXPECT_EQ(proxies.dropped(), std::make_pair(std::int64_t(0), std::int64_t(0)));
    auto [hostLargest, phoneLargest] = proxies.largest();
    EXPECT_LE(hostLargest, std::int64_t(LumetraQUIC::maxUDPPayloadSize));
    EXPECT_LE(phoneLargest, std::int64_t(LumetraQUIC::maxUDPPayloadSize));
    EXPECT_GT(hostLargest, 1200);
}

TEST(QuicThroughProxies, FiftyMegabytesOverOneStreamIntact) {
    auto server = QuicEnd::make(test::makeIdentity("mac"), true, true);
    auto client = QuicEnd::make(test::makeIdentity("phone"), false, true);
    ASSERT_TRUE(server.endpoint && client.endpoint);
    Proxies proxies;
    proxies.direct(server.endpoint->localAddress());
    StreamDriver phone(client.endpoint->connect(test::phoneSide(proxies)));
    ASSERT_EQ(phone.nextState()->state, State::ready);

    constexpr size_t total = 50 * 1000 * 1000, chunk = 256 * 1024;
    Bytes data(total);
    uint32_t x = 7;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    std::thread sender([&] {
        for (size_t at = 0; at < total; at += chunk) {
            size_t n = std::min(chunk, total - at);
            if (phone.send(Bytes(data.begin() + at, data.begin() + at + n))) return;
        }
    });
    auto arrived = server.arrived->take();
    ASSERT_TRUE(arrived);
    StreamDriver mac(std::move(*arrived));
    ASSERT_EQ(mac.nextState()->state, State::ready);
    auto got = mac.receiveExactly(total);
    sender.join();
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_EQ(got.data.size(), total);
    EXPECT_TRUE(got.data == data);
    EXPECT_EQ(proxies.dropped(), std::make_pair(std::int64_t(0), std::int64_t(0)));
    auto [hostLargest, phoneLargest] = proxies.largest();
    EXPECT_LE(phoneLargest, std::int64_t(LumetraQUIC::maxUDPPayloadSize));
    EXPECT_LE(hostLargest, std::int64_t(LumetraQUIC::maxUDPPayloadSize));
    EXPECT_EQ(phoneLargest, std::int64_t(LumetraQUIC::maxUDPPayloadSize));  // full packets were used
}

INSTANTIATE_TEST_SUITE_P(Paths, QuicThroughProxies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("TurnRelay") : std::string("Direct"); });

}  // namespace
}  // namespace lumetra
