// TurnClient against scripted servers on 127.0.0.1: the credential exchange, where requests go,
// which answers count, and the retransmission schedule on the manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "LumetraNet/Turn/TurnClient.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using Type = StunMessage::AttributeType;
using Method = StunMessage::Method;

namespace {

StunMessage::Attribute errorCode(int code, std::string_view reason) {
    Bytes value = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    value.insert(value.end(), reason.begin(), reason.end());
    return {Type::errorCode, value};
}

// A UDP "server" whose answers come from a script: (request, raw bytes, index) -> datagrams to send back.
class ScriptedServer {
public:
    using Script = std::function<std::vector<Bytes>(const StunMessage&, const Bytes&, size_t)>;

    explicit ScriptedServer(Script script = {}) : script_(std::move(script)) {
        socket_ = *UDPSocket::create("127.0.0.1", 0, queue_);
        socket_->onReceive = [this](ByteView data, const SocketAddress& from) {
            Bytes raw(data.begin(), data.end());
            auto request = StunMessage::decode(raw);
            size_t index;
            {
                std::lock_guard guard(lock_);
                index = received_.size();
                received_.push_back(raw);
                changed_.notify_all();
            }
            if (request && script_)
                for (const auto& reply : script_(*request, raw, index)) socket_->send(reply, from);
        };
    }
    ~ScriptedServer() { socket_->close(); }

    SocketAddress address() const { return SocketAddress(Bytes{127, 0, 0, 1}, socket_->localAddress().port); }
    void sendTo(const Bytes& data, const SocketAddress& to) { socket_->send(data, to); }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return received_.size() >= count; });
    }
    std::vector<Bytes> received() {
        std::lock_guard guard(lock_);
        return received_;
    }
    std::vector<StunMessage> requests() {
        std::vector<StunMessage> out;
        for (const auto& raw : received())
            if (auto m = StunMessage::decode(raw)) out.push_back(*m);
        return out;
    }

private:
    Script script_;
    std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("test.turn-server");
    std::shared_ptr<UDPSocket> socket_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Bytes> received_;
};

// The client side: a path queue on `clock`, a socket whose datagrams go to the client.
struct ClientSide {
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<TurnClient> client;

    ClientSide(Clock& clock, std::vector<SocketAddress> candidates, std::string password = "pass")
        : queue(SerialQueue::create("dev.lumetra.path", clock)) {
        auto socket = *UDPSocket::create("127.0.0.1", 0, queue);
        client = TurnClient::create(socket, std::move(candidates), "user", std::move(password), queue);
        std::weak_ptr<TurnClient> weak = client;
        socket->onReceive = [weak](ByteView data, const SocketAddress& from) {
            if (auto c = weak.lock()) c->handle(data, from);
        };
    }
    ~ClientSide() { client->socket()->close(); }

    SocketAddress address() const { return SocketAddress(Bytes{127, 0, 0, 1}, client->socket()->localAddress().port); }
    std::future<Status<NetError>> allocate() {
        auto promise = std::make_shared<std::promise<Status<NetError>>>();
        client->allocate([promise](Status<NetError> s) { promise->set_value(s); });
        return promise->get_future();
    }
    std::future<Status<NetError>> refresh(std::uint32_t lifetime) {
        auto promise = std::make_shared<std::promise<Status<NetError>>>();
        client->refresh(lifetime, [promise](Status<NetError> s) { promise->set_value(s); });
        return promise->get_future();
    }
};

std::string outcome(std::future<Status<NetError>> f) {
    if (f.wait_for(5s) != std::future_status::ready) return "no completion";
    auto s = f.get();
    return s ? "ok" : s.error().description;
}

const SocketAddress relayAddress(Bytes{127, 0, 0, 1}, 50001);
const SocketAddress mappedAddress(Bytes{127, 0, 0, 1}, 40000);

// Challenges the first request, then allocates for a request that carries valid integrity.
std::vector<Bytes> allocateAfterChallenge(const StunMessage& request, const Bytes& raw, size_t index,
                                          const std::string& nonce = "nonce-1") {
    const auto key = StunMessage::longTermKey("user", "test.realm", "pass");
    if (index == 0 || !StunMessage::hasValidIntegrity(raw, key))
        return {StunMessage(request.method, StunMessage::Class::error, request.transactionID,
                            {errorCode(401, "Unauthorized"), StunMessage::text(Type::realm, "test.realm"),
                             StunMessage::text(Type::nonce, nonce)})
                    .encode()};
    return {StunMessage(request.method, StunMessage::Class::success, request.transactionID,
                        {StunMessage::xorAddress(Type::xorRelayedAddress, relayAddress, request.transactionID),
                         StunMessage::xorAddress(Type::xorMappedAddress, mappedAddress, request.transactionID)})
                .encode(ByteView(key))};
}

std::vector<std::uint16_t> attributeTypes(const StunMessage& m) {
    std::vector<std::uint16_t> types;
    for (const auto& a : m.attributes) types.push_back(a.type);
    return types;
}

}  // namespace

TEST(TurnClient, UnansweredRequestIsSentFourTimesToEveryCandidateThenTimesOut) {
    ManualClock clock;
    ScriptedServer first, second;
    ClientSide side(clock, {first.address(), second.address()});
    auto result = side.allocate();
    const std::pair<std::chrono::milliseconds, size_t> schedule[] = {{0ms, 1}, {500ms, 2}, {1000ms, 3}, {2000ms, 4}};
    for (auto [advance, copies] : schedule) {
        clock.advance(advance);
        ASSERT_TRUE(first.waitFor(copies) && second.waitFor(copies)) << copies;
    }
    clock.advance(3999ms);  // 7.499 s after the first send
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto timedOut = result.get();
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().description, "allocate timed out");
    EXPECT_EQ(timedOut.error().next, NetError::Next::retry);  // the server may answer the next try
    for (auto* server : {&first, &second}) {
        auto copies = server->received();
        ASSERT_EQ(copies.size(), 4u);
        for (const auto& copy : copies) EXPECT_EQ(copy, copies[0]);  // same bytes, same transaction
    }
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(TurnClient, ChallengedAllocateGoesOnlyToTheCandidateThatAnswered) {
    ManualClock clock;
    ScriptedServer silent;  // the port-3478 candidate never answers
    ScriptedServer answering([&](const StunMessage& request, const Bytes& raw, size_t index) {
        if (request.method == Method::createPermission)
            return std::vector<Bytes>{
                StunMessage(request.method, StunMessage::Class::success, request.transactionID).encode(
                    ByteView(StunMessage::longTermKey("user", "test.realm", "pass")))};
        return allocateAfterChallenge(request, raw, index);
    });
    ClientSide side(clock, {silent.address(), answering.address()});
    std::vector<std::pair<std::uint16_t, Bytes>> channelData;
    side.queue->sync([&] {
        side.client->onChannelData = [&](std::uint16_t channel, ByteView payload) {
            channelData.emplace_back(channel, Bytes(payload.begin(), payload.end()));
        };
    });

    EXPECT_EQ(outcome(side.allocate()), "ok");
    side.queue->sync([&] {
        EXPECT_EQ(side.client->relayed(), relayAddress);
        EXPECT_EQ(side.client->mapped(), mappedAddress);
        EXPECT_EQ(side.client->server(), answering.address());
        EXPECT_EQ(side.client->verifiedResponses(), 1);
    });
    auto seen = answering.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(attributeTypes(seen[0]), (std::vector<std::uint16_t>{Type::requestedTransport}));
    EXPECT_EQ(attributeTypes(seen[1]), (std::vector<std::uint16_t>{Type::requestedTransport, Type::username,
                                                                   Type::realm, Type::nonce, Type::messageIntegrity}));
    EXPECT_NE(seen[0].transactionID, seen[1].transactionID);
    EXPECT_EQ(seen[1].textAttribute(Type::username), "user");

    std::promise<Status<NetError>> permitted;
    side.client->createPermission(relayAddress, [&](Status<NetError> s) { permitted.set_value(s); });
    auto permission = permitted.get_future().get();
    EXPECT_TRUE(permission.ok());
    seen = answering.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].xorAddress(Type::xorPeerAddress), relayAddress);
    EXPECT_EQ(silent.received().size(), 1u);  // only the first, unauthenticated Allocate

    // ChannelData: every channel from the server is handed on; the other candidate is no longer heard.
    answering.sendTo(ChannelData::encode(0x4001, asBytes("relayed")), side.address());
    ASSERT_TRUE(answering.waitFor(3));
    for (int i = 0; i < 100 && side.queue->syncResult([&] { return channelData.size(); }) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    side.queue->sync([&] {
        ASSERT_EQ(channelData.size(), 1u);
        EXPECT_EQ(channelData[0], std::make_pair(std::uint16_t(0x4001), toBytes("relayed")));
        EXPECT_FALSE(side.client->handle(ChannelData::encode(0x4000, asBytes("x")), silent.address()));
        EXPECT_TRUE(side.client->handle(asBytes("neither STUN nor ChannelData"), answering.address()));
    });
}

TEST(TurnClient, FailedAllocations) {
    const auto key = StunMessage::longTermKey("user", "test.realm", "pass");
    auto reply = [](const StunMessage& r, StunMessage::Class cls, std::vector<StunMessage::Attribute> attributes) {
        return StunMessage(r.method, cls, r.transactionID, std::move(attributes)).encode();
    };
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        std::string error;
        size_t transactions;
        std::string password = "pass";
    } cases[] = {
        {"three challenges",
         [&](const StunMessage& r, const Bytes&, size_t i) {
             return std::vector<Bytes>{reply(r, StunMessage::Class::error,
                                             {errorCode(401, "challenge " + std::to_string(i + 1)),
                                              StunMessage::text(Type::realm, "test.realm"),
                                              StunMessage::text(Type::nonce, "n" + std::to_string(i))})};
         },
         "allocate failed: 401 challenge 3", 3},
        {"challenge without a nonce",
         [&](const StunMessage& r, const Bytes&, size_t) {
             return std::vector<Bytes>{reply(r, StunMessage::Class::error,
                                             {errorCode(401, "Unauthorized"), StunMessage::text(Type::realm, "r")})};
         },
         "allocate failed: 401 Unauthorized", 1},
        {"quota",
         [&](const StunMessage& r, const Bytes&, size_t) {
             return std::vector<Bytes>{
                 reply(r, StunMessage::Class::error, {errorCode(486, "Allocation Quota Reached")})};
         },
         "allocate failed: 486 Allocation Quota Reached", 1},
        {"error without ERROR-CODE",
         [&](const StunMessage& r, const Bytes&, size_t) {
             return std::vector<Bytes>{reply(r, StunMessage::Class::error, {})};
         },
         "allocate failed: 0 ", 1},
        {"success without a relayed address",
         [&](const StunMessage& r, const Bytes&, size_t) {
             return std::vector<Bytes>{reply(r, StunMessage::Class::success, {})};
         },
         "Allocate succeeded without a relayed address", 1},
        {"wrong password",
         [&](const StunMessage& r, const Bytes& raw, size_t i) {
             if (i > 0 && StunMessage::hasValidIntegrity(raw, key)) return std::vector<Bytes>{};
             return std::vector<Bytes>{reply(r, StunMessage::Class::error,
                                             {errorCode(401, "Unauthorized"),
                                              StunMessage::text(Type::realm, "test.realm"),
                                              StunMessage::text(Type::nonce, "n")})};
         },
         "allocate failed: 401 Unauthorized", 3, "nope"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        ClientSide side(Clock::system(), {server.address()}, c.password);
        EXPECT_EQ(outcome(side.allocate()), c.error);
        EXPECT_EQ(server.received().size(), c.transactions);
        side.queue->sync([&] { EXPECT_FALSE(side.client->relayed()); });
    }
}

TEST(TurnClient, OnlyAGenuineResponseCompletesAnAuthenticatedRequest) {
    const auto key = StunMessage::longTermKey("user", "test.realm", "pass");
    const SocketAddress forgedRelay(Bytes{10, 9, 9, 9}, 1);
    ScriptedServer server([&](const StunMessage& r, const Bytes& raw, size_t i) {
        if (i == 0) return allocateAfterChallenge(r, raw, i);
        StunMessage forged(r.method, StunMessage::Class::success, r.transactionID,
                           {StunMessage::xorAddress(Type::xorRelayedAddress, forgedRelay, r.transactionID)});
        // Neither an indication echoing the ID, nor a success unsigned or signed with another key.
        return std::vector<Bytes>{StunMessage(r.method, StunMessage::Class::indication, r.transactionID).encode(),
                                  forged.encode(), forged.encode(asBytes("guessed key")),
                                  allocateAfterChallenge(r, raw, i)[0]};
    });
    ClientSide side(Clock::system(), {server.address()});
    EXPECT_EQ(outcome(side.allocate()), "ok");
    side.queue->sync([&] {
        EXPECT_EQ(side.client->relayed(), relayAddress);
        EXPECT_EQ(side.client->verifiedResponses(), 1);
    });
}

TEST(TurnClient, StaleNonceDuringUpkeepIsReplacedAndTheRefreshRetried) {
    ManualClock clock;
    const auto key = StunMessage::longTermKey("user", "test.realm", "pass");
    ScriptedServer server([&](const StunMessage& r, const Bytes& raw, size_t i) {
        if (r.method == Method::allocate) return allocateAfterChallenge(r, raw, i);
        if (r.textAttribute(Type::nonce) != "nonce-2")
            return std::vector<Bytes>{StunMessage(r.method, StunMessage::Class::error, r.transactionID,
                                                  {errorCode(438, "Stale Nonce"),
                                                   StunMessage::text(Type::realm, "test.realm"),
                                                   StunMessage::text(Type::nonce, "nonce-2")})
                                          .encode()};
        return std::vector<Bytes>{
            StunMessage(r.method, StunMessage::Class::success, r.transactionID).encode(ByteView(key))};
    });
    ClientSide side(clock, {server.address()});
    auto allocation = side.allocate();
    ASSERT_TRUE(server.waitFor(1));
    EXPECT_EQ(outcome(std::move(allocation)), "ok");
    clock.advance(240s);
    EXPECT_EQ(outcome(side.refresh(600)), "ok");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].textAttribute(Type::nonce), "nonce-1");
    EXPECT_EQ(seen[3].textAttribute(Type::nonce), "nonce-2");
    EXPECT_EQ(seen[3].attribute(Type::lifetime) ? *seen[3].attribute(Type::lifetime) : Bytes{},
              (Bytes{0, 0, 0x02, 0x58}));
    side.queue->sync([&] { EXPECT_EQ(side.client->verifiedResponses(), 2); });
}

TEST(TurnClient, CandidatesAreTheHostOnPorts3478And443) {
    auto queue = SerialQueue::create("dev.lumetra.path");
    struct Case {
        std::string host, expected;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:3478 127.0.0.1:443"},
        {"no-such-turn-host.invalid", "cannot resolve no-such-turn-host.invalid"},
    };
    for (const auto& c : cases) {
        std::promise<std::string> done;
        TurnClient::candidatesFor(c.host, queue, [&](Result<std::vector<SocketAddress>, NetError> r) {
            std::string text = queue->isCurrent() ? "" : "off the queue: ";
            if (!r) text += r.error().description;
            for (size_t i = 0; r && i < r->size(); ++i) text += (i ? " " : "") + (*r)[i].description();
            done.set_value(text);
        });
        EXPECT_EQ(done.get_future().get(), c.expected);
    }
}
