// Our QUIC server and client against each other on loopback: pinning both ways, ALPN, the
// datagram cap, the idle time-out and a large transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LumetraNet/Common/UDPSocket.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "Net/Quic/QuicTestSupport.hpp"

namespace lumetra {
namespace {

using test::QuicEnd;
using test::StreamDriver;
using State = Connection::State;

Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

TEST(QuicEndpoint, MutualPinsRoundTripAndFingerprints) {
    auto serverIdentity = test::makeIdentity("server");
    auto clientIdentity = test::makeIdentity("client");
    auto server = QuicEnd::make(serverIdentity, true, true);
    auto client = QuicEnd::make(clientIdentity, false, true);
    ASSERT_TRUE(server.endpoint && client.endpoint);
    EXPECT_EQ(server.endpoint->localAddress().host, (Bytes{127, 0, 0, 1}));

    StreamDriver phone(client.endpoint->connect(server.endpoint->localAddress()));
    auto ready = phone.nextState();
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->state, State::ready) << (ready->error ? ready->error->text : "");
    EXPECT_EQ(phone.stream().peerFingerprint(), serverIdentity->fingerprint());
    EXPECT_EQ(LumetraQUIC::peerFingerprint(phone.stream()), serverIdentity->fingerprint());

    ASSERT_FALSE(phone.send(toBytes("hello")));
    auto arrived = server.arrived->take();
    ASSERT_TRUE(arrived && *arrived);
    StreamDriver mac(std::move(*arrived));
    ASSERT_EQ(mac.nextState()->state, State::ready);
    EXPECT_EQ(mac.stream().peerFingerprint(), clientIdentity->fingerprint());
    EXPECT_EQ(mac.stream().remoteAddress(), "127.0.0.1");
    EXPECT_EQ(mac.stream().remotePort(), client.endpoint->localAddress().port);

    // Each accept test saw exactly the SHA-256 of the other side's X9.63 key.
    EXPECT_EQ(server.offered->take(), KeyFingerprint::of(clientIdentity->publicKey()));
    EXPECT_EQ(client.offered->take(), KeyFingerprint::of(serverIdentity->publicKey()));

    auto got = mac.receiveExactly(5);
    EXPECT_EQ(asString(got.data), "hello");
    ASSERT_FALSE(mac.send(toBytes("world!")));
    EXPECT_EQ(asString(phone.receiveExactly(6).data), "world!");

    // The Mac's last words, sent and cancelled at once, still reach the phone, then the end.
    mac.stream().send(toBytes("last words"), nullptr);
    mac.stream().cancel();
    EXPECT_EQ(mac.nextState()->state, State::cancelled);
    auto last = phone.receiveExactly(10);
    EXPECT_EQ(asString(last.data), "last words");
    EXPECT_FALSE(last.error);
    if (!last.complete) {
        EXPECT_TRUE(phone.receive(1, 100).complete);
    }
    phone.stream().cancel();
    EXPECT_EQ(phone.nextState()->state, State::cancelled);
    EXPECT_LE(server.endpoint->stats().largestSent, LumetraQUIC::maxUDPPayloadSize);
    EXPECT_LE(client.endpoint->stats().largestSent, LumetraQUIC::maxUDPPayloadSize);
}

struct Refusal {
    const char* name;
    bool serverAccepts = true;
    bool clientAccepts = true;
    bool clientHasCertificate = true;
    std::vector<std::string> alpn{std::string(LumetraQUIC::alpn)};
};

class QuicRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(QuicRefusal, HandshakeFailsAndNoStreamArrives) {
    const auto& c = GetParam();
    auto server = QuicEnd::make(test::makeIdentity("server"), true, c.serverAccepts);
    auto client = QuicEnd::make(c.clientHasCertificate ? test::makeIdentity("client") : nullptr, false,
                                c.clientAccepts, Clock::system(), c.alpn);
    ASSERT_TRUE(server.endpoint && client.endpoint);

    StreamDriver phone(client.endpoint->connect(server.endpoint->localAddress()));
    auto event = phone.nextState();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->state, State::failed);
    ASSERT_TRUE(event->error);
    EXPECT_TRUE(event->error->tls) << event->error->text;
    // A send after the failure reports an error rather than vanishing.
    EXPECT_TRUE(phone.send(toBytes("x")));
    EXPECT_FALSE(server.arrived->take(std::chrono::milliseconds(300)));
    // The side that was meant to refuse did.
    auto& refuser = c.clientAccepts ? server : client;
    EXPECT_EQ(refuser.endpoint->stats().handshakeFailures, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicRefusal,
                         ::testing::Values(Refusal{"ServerPinRefusesClient", false, true},
                                           Refusal{"ClientPinRefusesServer", true, false},
                                           Refusal{"ClientWithoutCertificate", true, true, false},
                                           Refusal{"OtherAlpn", true, true, true, {"x/1"}},
                                           Refusal{"NoAlpn", true, true, true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicEndpoint, FifteenSecondsOfSilenceCloses) {
    ManualClock clock;
    auto server = QuicEnd::make(test::makeIdentity("server"), true, true, clock);
    auto client = QuicEnd::make(test::makeIdentity("client"), false, true, clock);
    ASSERT_TRUE(server.endpoint && client.endpoint);

    StreamDriver phone(client.endpoint->connect(server.endpoint->localAddress()), clock);
    ASSERT_EQ(phone.nextState()->state, State::ready);
    ASSERT_FALSE(phone.send(toBytes("ping")));
    auto arrived = server.arrived->take();
    ASSERT_TRUE(arrived);
    StreamDriver mac(std::move(*arrived), clock);
    ASSERT_EQ(mac.nextState()->state, State::ready);
    EXPECT_EQ(asString(mac.receiveExactly(4).data), "ping");
    ASSERT_FALSE(mac.send(toBytes("pong")));
    EXPECT_EQ(asString(phone.receiveExactly(4).data), "pong");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last acknowledgements land

    clock.advance(std::chrono::seconds(14));
    EXPECT_FALSE(phone.nextState(std::chrono::milliseconds(200)));
    EXPECT_FALSE(mac.nextState(std::chrono::milliseconds(10)));

    // A late acknowledgement may still move the deadline a little: step on until both went.
    std::vector<StreamDriver::Event> ends;
    for (int step = 0; step < 40 && ends.size() < 2; ++step) {
        clock.advance(std::chrono::milliseconds(500));
        for (auto* end : {&phone, &mac}) {
            if (auto event = end->nextState(std::chrono::milliseconds(20))) ends.push_back(*event);
        }
    }
    ASSERT_EQ(ends.size(), 2u);
    for (const auto& event : ends) {
        EXPECT_EQ(event.state, State::failed);
        ASSERT_TRUE(event.error);
        EXPECT_NE(event.error->text.find("idle"), std::string::npos) << event.error->text;
    }
}

TEST(QuicEndpoint, WhatAClosedPeerSentBeforeItsEndCanStillBeRead) {
    auto server = QuicEnd::make(test::makeIdentity("server"), true, true);
    auto client = QuicEnd::make(test::makeIdentity("client"), false, true);
    ASSERT_TRUE(server.endpoint && client.endpoint);
    {
        StreamDriver phone(client.endpoint->connect(server.endpoint->localAddress()));
        ASSERT_EQ(phone.nextState()->state, State::ready);
        phone.stream().send(toBytes("bye"), nullptr);
        phone.stream().cancel();
        EXPECT_EQ(phone.nextState()->state, State::cancelled);
    }
    client.endpoint.reset();  // CONNECTION_CLOSE right behind the stream's end
    auto arrived = server.arrived->take();
    ASSERT_TRUE(arrived);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StreamDriver mac(std::move(*arrived));
    ASSERT_EQ(mac.nextState()->state, State::ready);
    auto got = mac.receive(3, 100);
    EXPECT_EQ(asString(got.data), "bye");
    EXPECT_FALSE(got.error);
    if (!got.complete) {
        EXPECT_TRUE(mac.receive(1, 100).complete);
    }
}

TEST(QuicEndpoint, ServerThatNeverAnswersFailsTheHandshake) {
    ManualClock clock;
    auto client = QuicEnd::make(test::makeIdentity("client"), false, true, clock);
    ASSERT_TRUE(client.endpoint);
    auto silent = UDPSocket::create("127.0.0.1", 0, SerialQueue::create("test.quic.silent")).value();
    StreamDriver phone(client.endpoint->connect(silent->localAddress()), clock);
    for (int second = 0; second < 20 && !phone.pendingStates(); ++second) {
        clock.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto event = phone.nextState(std::chrono::milliseconds(500));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->state, State::failed);
    ASSERT_TRUE(event->error);
    EXPECT_TRUE(event->error->tls);
    EXPECT_EQ(event->error->text, "QUIC handshake timed out");
}

TEST(QuicEndpoint, ConnectionsShareTheSocketByConnectionID) {
    auto server = QuicEnd::make(test::makeIdentity("server"), true, true);
    auto client = QuicEnd::make(test::makeIdentity("client"), false, true);
    ASSERT_TRUE(server.endpoint && client.endpoint);
    // A connection that is made but not started sends nothing.
    auto unstarted = client.endpoint->connect(server.endpoint->localAddress());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.endpoint->stats().datagramsReceived, 0u);
    unstarted.reset();

    std::vector<std::unique_ptr<StreamDriver>> phones, macs;
    for (int i = 0; i < 3; ++i) {
        phones.push_back(std::make_unique<StreamDriver>(client.endpoint->connect(server.endpoint->localAddress())));
        ASSERT_EQ(phones.back()->nextState()->state, State::ready);
        ASSERT_FALSE(phones.back()->send(toBytes("n" + std::to_string(i))));
        auto arrived = server.arrived->take();
        ASSERT_TRUE(arrived);
        macs.push_back(std::make_unique<StreamDriver>(std::move(*arrived)));
        ASSERT_EQ(macs.back()->nextState()->state, State::ready);
        EXPECT_EQ(asString(macs.back()->receiveExactly(2).data), "n" + std::to_string(i));
    }
    // All three come from the same client port; each answer goes back on its own connection.
    for (int i = 2; i >= 0; --i) {
        ASSERT_FALSE(macs[i]->send(toBytes("a" + std::to_string(i))));
        EXPECT_EQ(asString(phones[i]->receiveExactly(2).data), "a" + std::to_string(i));
    }
    EXPECT_EQ(server.endpoint->stats().connections, 3u);
}

TEST(QuicEndpoint, UnreadDataHoldsTheSenderBack) {
    auto server = QuicEnd::make(test::makeIdentity("server"), true, true);
    auto client = QuicEnd::make(test::makeIdentity("client"), false, true);
    ASSERT_TRUE(server.endpoint && client.endpoint);
    StreamDriver phone(client.endpoint->connect(server.endpoint->localAddress()));
    ASSERT_EQ(phone.nextState()->state, State::ready);

    constexpr size_t chunk = 64 * 1024, chunks = 1024;  // 64 MiB, far beyond the windows
    auto data = pattern(chunk * chunks, 3);
    auto completed = std::make_shared<std::atomic<size_t>>(0);
    for (size_t i = 0; i < chunks; ++i) {
        phone.stream().send(Bytes(data.begin() + i * chunk, data.begin() + (i + 1) * chunk),
                            [completed](const std::optional<Connection::Error>& e) {
                                if (!e) completed->fetch_add(1);
                            });
    }
    auto arrived = server.arrived->take();
    ASSERT_TRUE(arrived);
    StreamDriver mac(std::move(*arrived));
    ASSERT_EQ(mac.nextState()->state, State::ready);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t early = completed->load();
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, chunks / 2) << "sends completed although nobody read them";
    // Small messages sent ahead pass the sends not yet packed, whole and in their own order.
    const std::string first = "<ahead one>", second = "<ahead two>";
    for (auto& text : {first, second}) phone.stream().sendAhead(Bytes(text.begin(), text.end()), nullptr);
    const size_t total = data.size() + first.size() + second.size();
    // What the peer acknowledged comes to a stop with the reader, short of what was sent.
    auto acknowledged = [&] { return phone.stream().bytesAcknowledged().value_or(0); };
    uint64_t stalled = acknowledged();
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (acknowledged() == stalled) break;
        stalled = acknowledged();
    }
    EXPECT_EQ(acknowledged(), stalled);
    EXPECT_GT(stalled, 0u);
    EXPECT_LT(stalled, data.size());

    auto got = mac.receiveExactly(total);
    ASSERT_EQ(got.data.size(), total);
    const std::string_view text(reinterpret_cast<const char*>(got.data.data()), got.data.size());
    const auto firstAt = text.find(first), secondAt = text.find(second);
    ASSERT_NE(secondAt, std::string::npos);
    EXPECT_EQ(secondAt, firstAt + first.size());
    EXPECT_LT(secondAt, (early + 2) * chunk) << "behind the sends that waited";
    got.data.erase(got.data.begin() + std::ptrdiff_t(firstAt), got.data.begin() + std::ptrdiff_t(secondAt + second.size()));
    EXPECT_TRUE(got.data == data);
    for (int i = 0; i < 100 && (completed->load() < chunks || acknowledged() < total); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(completed->load(), chunks);
    EXPECT_EQ(acknowledged(), total);
}

TEST(QuicEndpoint, ServerBindsLoopbackOnly) {
    auto parameters = LumetraQUIC::parameters(test::makeIdentity("server"), true, [](ByteView) { return true; });
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->localHost, "127.0.0.1");
    EXPECT_EQ(parameters->alpn, std::vector<std::string>{"lumetra/1"});
    auto wide = *parameters;
    wide.localHost = "0.0.0.0";
    auto endpoint = QuicEndpoint::create(wide, SerialQueue::create("test.quic.bind"));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint.value()->localAddress().host, (Bytes{127, 0, 0, 1}));
}

// An identity whose key the TLS library cannot load.
class BrokenIdentity final : public DeviceIdentity {
public:
    const TlsIdentity& secIdentity() const override { return tls_; }
    const Bytes& publicKey() const override { return key_; }
    Result<Bytes, NetError> sign(ByteView) const override { return fail(NetError("no")); }

private:
    TlsIdentity tls_{Bytes{0x30, 0x00}, Bytes{0x30, 0x00}};
    Bytes key_ = Bytes(65, 4);
};

TEST(QuicEndpoint, IdentityThatCannotBeLoadedGivesNoParameters) {
    auto made = LumetraQUIC::parameters(std::make_shared<BrokenIdentity>(), true, [](ByteView) { return true; });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().description, "cannot build the TLS identity");
}

TEST(QuicEndpoint, CertificateFingerprintIsTheKeyPin) {
    auto identity = test::makeIdentity("a name nobody checks");
    EXPECT_EQ(LumetraQUIC::certificateFingerprint(identity->secIdentity().certificateDER), identity->fingerprint());
    EXPECT_FALSE(LumetraQUIC::certificateFingerprint(toBytes("not a certificate")));
}

}  // namespace
}  // namespace lumetra
