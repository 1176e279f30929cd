// Path set-up on the manual clock: two real path set-ups on 127.0.0.1 signalling through a pipe
// in memory, relays stood in for by their entry points, and a forwarder that can be cut to
// silence a route.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "LumetraNet/Path/PathRegistry.hpp"
#include "LumetraNet/Path/PathSetup.hpp"

#include <set>
#include "PathHarness.hpp"
#include "PathTestSupport.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Type = StunMessage::AttributeType;

namespace {

std::string text(const PathSide::Outcome& o) { return o ? o.value() : "error: " + o.error().description; }

// One side on the manual clock; its candidate is its network socket on 127.0.0.1.
struct Side : PathSide {
    explicit Side(Clock& clock, PathSetup::Settings settings = {})
        : PathSide("side", *PathSetup::create(std::move(settings), clock)) {}
    Candidate candidate(const std::string& type = "host") {
        return {loopback(path->proxy()->network()->localAddress().port), type};
    }
    void establish(const std::string& ufrag, const std::string& password, std::vector<Candidate> remote) {
        PathSide::establish(ufrag, password, std::move(remote), std::nullopt);
    }
    void establishWith(Side& peer) {
        establish(peer.path->puncher()->localUfrag, peer.path->puncher()->localPassword, {peer.candidate()});
    }
};

void connect(Side& a, Side& b) {
    a.peerInbox = b.inbox;
    b.peerInbox = a.inbox;
}

// Moves the manual clock in steps, giving real sockets a moment after each.
void run(ManualClock& clock, Clock::Duration total, Clock::Duration step = 50ms) {
    for (Clock::Duration done{}; done < total; done += step) {
        clock.advance(step);
        std::this_thread::sleep_for(5ms);
    }
}

bool runUntil(ManualClock& clock, const std::function<bool()>& done, Clock::Duration limit = 20s) {
    for (Clock::Duration spent{}; spent < limit; spent += 50ms) {
        if (done()) return true;
        clock.advance(50ms);
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// A dummy TURN client: a relay route's stand-in, never allocated.
std::shared_ptr<TurnClient> dummyClient(Side& side, const SocketAddress& server) {
    return TurnClient::create(side.path->proxy()->network(), {server}, "u", "p", side.path->queue());
}

// A forwarder between one path and another path's network socket; cut() silences it.
struct Forwarder : Endpoint {
    SocketAddress a, b;
    std::atomic<bool> cut{false};
    Forwarder(SocketAddress from, SocketAddress to) : a(std::move(from)), b(std::move(to)) {
        answer = [this](const Datagram& d, Endpoint& self) {
            if (cut) return;
            self.send(d.data, d.from == a ? b : a);
        };
    }
};

}  // namespace

TEST(PathSetup, DirectPunchOnTheLanIsAdoptedByBothSidesAndCarriesData) {
    ManualClock clock;
    Side host(clock), phone(clock);
    connect(host, phone);
    Endpoint quic, app;
    host.onQueue([&] { host.path->proxy()->quicEndpoint = quic.address(); });
    host.establishWith(phone);
    phone.establishWith(host);
    ASSERT_TRUE(runUntil(clock, [&] { return host.done() && phone.done(); }));
    EXPECT_EQ(text(host.future.get()), "局域网直连");
    EXPECT_EQ(text(phone.future.get()), "局域网直连");
    // Without credentials each side told the other at once that it has no relay, then "ready".
    EXPECT_EQ(host.sent(), (std::vector<json>{{{"relay", false}}, {{"ready", true}}}));

    // The phone's QUIC client talks to its proxy's local socket; the host's QUIC gets it.
    app.send(asBytes("client hello"), phone.path->proxy()->local()->localAddress());
    ASSERT_TRUE(quic.waitFor(1));
    EXPECT_EQ(asString(quic.all()[0].data), "client hello");
    quic.send(asBytes("server hello"), host.path->proxy()->local()->localAddress());
    ASSERT_TRUE(app.waitFor(1));
    EXPECT_EQ(asString(app.all()[0].data), "server hello");

    // The monitor probes the route and the peer's checker answers.
    run(clock, 1s);
    EXPECT_TRUE(eventually([&] { return host.path->secondsSinceAnswered().has_value(); }));
    host.onQueue([&] {
        EXPECT_EQ(host.path->ticks(), 4);
        EXPECT_EQ(host.path->current(), "direct");
        EXPECT_EQ(host.path->summary().rfind("局域网直连, sent 1, received 1", 0), 0u) << host.path->summary();
    });
}

TEST(PathSetup, NoCredentialsAndNoPunchFailWithTheCombinedTextAfterTenSeconds) {
    ManualClock clock;
    Side host(clock);
    Endpoint silent;
    host.establish("ufragXYZ", std::string(24, 'p'), {{silent.address(), "srflx"}});
    run(clock, 9900ms, 100ms);
    EXPECT_FALSE(host.done());
    run(clock, 200ms);
    ASSERT_TRUE(eventually([&] { return host.done(); }));
    EXPECT_EQ(text(host.future.get()), "error: 打洞没有成功，TURN 中转也不可用（会合服务没有给 TURN 凭据）");
    EXPECT_EQ(host.sent(), (std::vector<json>{{{"relay", false}}}));
    EXPECT_GE(silent.count(), 150u);  // a check every 0.05 s
}

TEST(PathSetup, ForcedTurnSendsNoCheck) {
    ManualClock clock;
    PathSetup::Settings settings;
    settings.forceTurn = true;
    Side host(clock, settings);
    Endpoint silent;
    host.establish("ufragXYZ", std::string(24, 'p'), {{silent.address(), "host"}});
    run(clock, 10100ms, 100ms);
    ASSERT_TRUE(eventually([&] { return host.done(); }));
    EXPECT_EQ(silent.count(), 0u);
}

TEST(PathSetup, CloseDuringTheRaceFailsEstablishOnceAndClosesTheSocketsHalfASecondLater) {
    ManualClock clock;
    Side host(clock);
    Endpoint silent;
    host.establish("ufragXYZ", std::string(24, 'p'), {{silent.address(), "host"}});
    run(clock, 1s);
    host.path->close();
    host.path->close();
    ASSERT_TRUE(eventually([&] { return host.done(); }));
    EXPECT_EQ(text(host.future.get()), "error: 连接已关闭");
    EXPECT_FALSE(host.path->proxy()->network()->isClosed());
    run(clock, 500ms);
    EXPECT_TRUE(eventually([&] { return host.path->proxy()->network()->isClosed(); }));
    EXPECT_TRUE(host.path->proxy()->local()->isClosed());
}

TEST(PathSetup, RelayReadyEarlyIsChosenAtTheHeadStartAndTheReadyWaitTimesOut) {
    ManualClock clock;
    Side host(clock);
    Endpoint silent, server;
    host.establish("ufragXYZ", std::string(24, 'p'), {{silent.address(), "host"}});
    run(clock, 200ms);
    auto relay = dummyClient(host, server.address());
    EXPECT_TRUE(host.onQueue([&] { return host.path->mainTurnReady(relay, loopback(9)); }));
    run(clock, 350ms);
    EXPECT_TRUE(host.onQueue([&] { return host.path->description().empty(); }));
    run(clock, 100ms);
    ASSERT_TRUE(eventually([&] { return host.onQueue([&] { return host.path->current() == "turn"; }); }));
    EXPECT_EQ(host.onQueue([&] { return host.path->description(); }), "TURN 中转");
    EXPECT_EQ(host.sent().back(), (json{{"ready", true}}));
    run(clock, 14800ms, 200ms);
    EXPECT_FALSE(host.done());
    run(clock, 400ms);
    ASSERT_TRUE(eventually([&] { return host.done(); }));
    EXPECT_EQ(text(host.future.get()), "error: timed out waiting for ready");
    // The route and the monitor stay until the owner closes the path.
    host.onQueue([&] {
        EXPECT_EQ(host.path->current(), "turn");
        EXPECT_GT(host.path->ticks(), 50);
    });
}

TEST(PathSetup, LateDirectSuccessReplacesTheChosenRelay) {
    ManualClock clock;
    Side host(clock), phone(clock);
    connect(host, phone);
    Endpoint server;
    host.establishWith(phone);
    run(clock, 200ms);
    auto relay = dummyClient(host, server.address());
    host.onQueue([&] { host.path->mainTurnReady(relay, loopback(9)); });
    run(clock, 1s);
    ASSERT_EQ(host.onQueue([&] { return host.path->description(); }), "TURN 中转");
    phone.establishWith(host);  // the phone starts late: the punch succeeds only now
    // The host's own check may verify a little after the phone's: wait for both.
    ASSERT_TRUE(runUntil(clock, [&] {
        return host.done() && phone.done() && host.onQueue([&] { return host.path->current() == "direct"; });
    }));
    EXPECT_EQ(text(host.future.get()), "TURN 中转");
    EXPECT_EQ(text(phone.future.get()), "局域网直连");
    host.onQueue([&] {
        EXPECT_EQ(host.path->current(), "direct");
        EXPECT_TRUE(std::holds_alternative<DatagramProxy::Direct>(*host.path->proxy()->path));
        EXPECT_EQ(host.path->switches(), 0);  // not a failover
    });
    EXPECT_EQ(host.changeLines(), std::vector<std::string>{"局域网直连"});
}

TEST(PathSetup, SilentRouteFailsOverToTheAnsweringOneAndAllQuietIsLoggedOnce) {
    ManualClock clock;
    Side host(clock), phone(clock);
    connect(host, phone);
    host.establishWith(phone);
    phone.establishWith(host);
    ASSERT_TRUE(runUntil(clock, [&] { return host.done() && phone.done(); }));
    // A second route to the phone through a forwarder, made the one in use.
    Forwarder relay(loopback(host.path->proxy()->network()->localAddress().port), phone.candidate().address);
    host.onQueue([&] {
        host.path->upsert({"turn", 1, "TURN 中转", DatagramProxy::Direct{relay.address()}, std::nullopt});
        host.path->switchTo("turn");
    });
    run(clock, 2s, 250ms);
    host.onQueue([&] {
        for (const auto& r : host.path->routes()) EXPECT_TRUE(r.lastAnswered.has_value()) << r.id;
    });
    relay.cut = true;
    run(clock, 1500ms, 250ms);
    host.onQueue([&] {
        EXPECT_EQ(host.path->current(), "direct");
        EXPECT_EQ(host.path->switches(), 1);
        EXPECT_NE(host.path->summary().find("局域网直连, paths direct+turn, switched 1×, "), std::string::npos);
    });
    auto changes = host.changeLines();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].rfind("局域网直连（TURN 中转 1.", 0), 0u) << changes[0];
    EXPECT_NE(changes[0].find(" 秒没有回应）"), std::string::npos);

    phone.path->close();  // now nothing answers
    run(clock, 4s, 250ms);
    auto logs = host.logLines();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("no path answered for 1.", 0), 0u) << logs[0];
    EXPECT_EQ(host.onQueue([&] { return host.path->switches(); }), 1);
}

TEST(PathSetup, FailoverRuleTable) {
    auto t0 = Clock::TimePoint(std::chrono::seconds(1000));
    auto route = [&](std::string id, int rank, std::optional<std::chrono::milliseconds> ago) {
        PathSetup::Route r{std::move(id), rank, "", DatagramProxy::Direct{}, std::nullopt};
        if (ago) r.lastAnswered = t0 - *ago;
        return r;
    };
    struct Case {
        std::optional<std::chrono::milliseconds> current, turn, turn2;
        bool quiet;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        {std::nullopt, 100ms, 100ms, false, std::nullopt},  // never answered: never left
        {1000ms, 100ms, 100ms, false, std::nullopt},        // exactly 1.0 s: not yet
        {1100ms, 500ms, std::nullopt, true, "turn"},
        {1100ms, 500ms, 300ms, true, "turn"},               // rank before freshness
        {1100ms, std::nullopt, 300ms, true, "turn2"},
        {1100ms, 1600ms, std::nullopt, true, std::nullopt}, // exactly 1.6 s old: not a target
        {1100ms, 1599ms, std::nullopt, true, "turn"},
    };
    for (const auto& c : cases) {
        std::vector<PathSetup::Route> routes = {route("direct", 0, c.current), route("turn", 1, c.turn),
                                                route("turn2", 2, c.turn2)};
        auto d = PathSetup::decideFailover(routes, routes[0], t0);
        EXPECT_EQ(d.quiet, c.quiet);
        EXPECT_EQ(d.target ? std::optional<std::string>(routes[*d.target].id) : std::nullopt, c.target);
        if (c.current == 1100ms) {
            EXPECT_DOUBLE_EQ(d.silence, 1.1);
        }
    }
}

TEST(PathSetup, ProbeAnswersCountOnlyWithIntegrityAndBeforeExpiry) {
    ManualClock clock;
    Side host(clock);
    Endpoint peer;
    const std::string password(24, 'p');
    host.establish("ufragXYZ", password, {{peer.address(), "srflx"}});
    ASSERT_TRUE(peer.waitFor(1));
    auto routeAnswered = [&] {
        return host.onQueue([&] {
            for (const auto& r : host.path->routes())
                if (r.lastAnswered) return true;
            return false;
        });
    };
    host.onQueue([&] {
        host.path->upsert({"direct", 0, "直连", DatagramProxy::Direct{peer.address()}, std::nullopt});
    });
    auto probeOnce = [&] {
        size_t before = peer.count();
        host.onQueue([&] { host.path->probe(host.path->routes()[0]); });
        EXPECT_TRUE(peer.waitFor(before + 1));
        auto request = *StunMessage::decode(peer.all().back().data);
        EXPECT_EQ(*request.textAttribute(Type::username), "ufragXYZ:" + host.path->puncher()->localUfrag);
        return request;
    };
    auto answer = [&](const StunMessage& request, const std::string& key) {
        return StunMessage(StunMessage::Method::binding, StunMessage::Class::success, request.transactionID).encode(asBytes(key));
    };
    auto bad = probeOnce();
    host.onQueue([&] {
        auto raw = answer(bad, "wrong");
        EXPECT_TRUE(host.path->handleProbeAnswer(*StunMessage::decode(raw), raw));
        EXPECT_FALSE(host.path->handleProbeAnswer(*StunMessage::decode(raw), raw));  // entry gone
    });
    EXPECT_FALSE(routeAnswered());
    EXPECT_FALSE(host.onQueue([&] { return host.path->proxy()->lastReceived.has_value(); }));

    auto late = probeOnce();
    clock.advance(5200ms);
    host.onQueue([&] {
        host.path->pruneProbes();
        auto raw = answer(late, password);
        EXPECT_FALSE(host.path->handleProbeAnswer(*StunMessage::decode(raw), raw));
    });
    EXPECT_FALSE(routeAnswered());

    auto good = probeOnce();
    peer.send(answer(good, password), loopback(host.path->proxy()->network()->localAddress().port));
    EXPECT_TRUE(eventually(routeAnswered, std::chrono::seconds(10)));
    EXPECT_EQ(host.path->secondsSinceAnswered(), 0.0);
}

TEST(PathSetup, TestBreakWaitsForARelayRouteAndCutsItsClient) {
    EXPECT_EQ(PathSetup::Settings::parseSeconds("3"), 3.0);
    EXPECT_EQ(PathSetup::Settings::parseSeconds("2.5"), 2.5);
    for (const char* bad : {"", " 3", "3 ", "three", "3s"}) EXPECT_FALSE(PathSetup::Settings::parseSeconds(bad)) << bad;
    EXPECT_FALSE(PathSetup::Settings::parseSeconds(nullptr));

    ManualClock clock;
    PathSetup::Settings settings;
    settings.testBreakAfter = 3;
    Side host(clock, settings);
    Endpoint peer, server;
    host.establish("ufragXYZ", std::string(24, 'p'), {{peer.address(), "srflx"}});
    run(clock, 100ms);
    auto relay = dummyClient(host, server.address());
    host.onQueue([&] {
        host.path->upsert({"direct", 0, "直连", DatagramProxy::Direct{peer.address()}, std::nullopt});
        host.path->switchTo("direct");
        host.path->applyTestBreak(clock.now() + 10s);  // a direct route: waits
        EXPECT_FALSE(host.path->testBreakApplied());
        host.path->mainTurnReady(relay, loopback(9));
    });
    run(clock, 600ms);
    host.onQueue([&] {
        host.path->switchTo("turn");
        host.path->applyTestBreak(clock.now() + 10s);
        EXPECT_TRUE(host.path->testBreakApplied());
        EXPECT_EQ(host.path->proxy()->blockedTurn, relay);
        EXPECT_FALSE(host.path->proxy()->send(asBytes("x"), DatagramProxy::Turn{relay, 0x4000}));
    });
    EXPECT_EQ(host.logLines(), std::vector<std::string>{"test: dropping everything sent through TURN 中转"});
}

TEST(PathSetup, RelayedChecksAreAnsweredOnTheirPathOnlyWithTheRightCredentials) {
    ManualClock clock;
    Side host(clock);
    Endpoint server;
    host.establish("ufragXYZ", std::string(24, 'p'), {});
    run(clock, 100ms);
    auto relay = dummyClient(host, server.address());
    auto request = [&](const std::string& username, const std::string& key) {
        return StunMessage(StunMessage::Method::binding, StunMessage::Class::request, StunMessage::newTransactionID(),
                           {StunMessage::text(Type::username, username)})
            .encode(asBytes(key));
    };
    const auto& local = host.path->puncher();
    DatagramProxy::Path path = DatagramProxy::Turn{relay, 0x4000};
    host.onQueue([&] {
        host.path->handleRelayedStun(request("ufragXYZ:" + local->localUfrag, local->localPassword), path);
        host.path->handleRelayedStun(request(local->localUfrag + ":ufragXYZ", "bad"), path);
        EXPECT_FALSE(host.path->proxy()->lastReceived.has_value());
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(server.count(), 0u);
    auto good = request(local->localUfrag + ":ufragXYZ", local->localPassword);
    host.onQueue([&] { host.path->handleRelayedStun(good, path); });
    ASSERT_TRUE(server.waitFor(1));
    auto bytes = server.all()[0].data;
    auto frame = *ChannelData::decode(bytes);
    EXPECT_EQ(frame.channel, 0x4000);
    auto answer = *StunMessage::decode(frame.payload);
    EXPECT_EQ(answer.messageClass, StunMessage::Class::success);
    EXPECT_EQ(answer.transactionID, StunMessage::decode(good)->transactionID);
    EXPECT_EQ(answer.attributes.size(), 1u);  // MESSAGE-INTEGRITY alone
    EXPECT_TRUE(host.onQueue([&] { return host.path->proxy()->lastReceived.has_value(); }));
}

TEST(PathSetup, GatherWithAnUnresolvableStunServerGivesTheHostCandidatesOnly) {
    ManualClock clock;
    Side host(clock);
    std::promise<std::vector<Candidate>> got;
    host.path->gather(PathSetup::Gathered([&](std::vector<Candidate> c) { got.set_value(std::move(c)); }));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    auto port = host.path->proxy()->network()->localAddress().port;
    for (const auto& c : future.get()) {
        EXPECT_EQ(c.type, "host");
        EXPECT_EQ(c.address.port, port);
    }
}

TEST(PathSetup, SummaryAndRouteOperations) {
    ManualClock clock;
    Side host(clock);
    host.onQueue([&] {
        EXPECT_EQ(host.path->summary(), "no path, sent 0, received 0");
        host.path->upsert({"direct", 0, "直连", DatagramProxy::Direct{loopback(1)}, std::nullopt});
        host.path->upsert({"turn", 1, "TURN 中转", DatagramProxy::Direct{loopback(2)}, std::nullopt});
        host.path->switchTo("turn");
        EXPECT_EQ(host.path->summary(), "TURN 中转, paths direct+turn, sent 0, received 0");
        host.path->upsert({"direct", 0, "直连", DatagramProxy::Direct{loopback(3)}, std::nullopt});
        EXPECT_EQ(host.path->routes().back().id, "direct");
        host.path->switchTo("turn2");  // no such route: nothing changes
        EXPECT_EQ(host.path->current(), "turn");
        EXPECT_EQ(host.path->summary(), "TURN 中转, paths turn+direct, sent 0, received 0");
    });
}

TEST(PathSetup, RelayUpkeepRenewsEvery240SecondsInOrderAndAnUnallocatedRelayIsNotReleased) {
    ManualClock clock;
    Side host(clock);
    Endpoint silent, server;
    host.establish("ufragXYZ", std::string(24, 'p'), {{silent.address(), "host"}});
    run(clock, 100ms);
    auto relay = dummyClient(host, server.address());
    host.onQueue([&] { host.path->mainTurnReady(relay, loopback(9)); });
    // The server also sees the monitor's probes as ChannelData; the TURN requests are the STUN.
    auto requests = [&] {
        std::vector<StunMessage> out;
        std::set<Bytes> seen;
        for (auto& d : server.all()) {
            auto m = StunMessage::decode(d.data);
            if (m && seen.insert(m->transactionID).second) out.push_back(*m);
        }
        return out;
    };
    clock.advance(239s);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(requests().empty());
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return !requests().empty(); }));
    auto refresh = requests()[0];
    EXPECT_EQ(refresh.method, StunMessage::Method::refresh);
    ASSERT_NE(refresh.attribute(Type::lifetime), nullptr);
    EXPECT_EQ(*refresh.attribute(Type::lifetime), (Bytes{0, 0, 0x02, 0x58}));  // 600 s
    // Unanswered, each request takes its 7.5 s before the next one starts.
    for (int i = 0; i < 16; ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(eventually([&] { return requests().size() == 3; }));
    auto all = requests();
    EXPECT_EQ(all[1].method, StunMessage::Method::createPermission);
    EXPECT_EQ(all[2].method, StunMessage::Method::channelBind);
    host.path->close();
    host.onQueue([] {});
    clock.advance(300s);  // the loop ended with the close, and nothing is released
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(requests().size(), 3u);
}

TEST(PathRegistry, ReplacingClosesTheOldSetUpAndAStaleReleaseLeavesTheNewOne) {
    ManualClock clock;
    Side first(clock), second(clock);
    PathRegistry registry;
    registry.replace("session", first.path);
    registry.replace("session", second.path);
    first.onQueue([] {});
    EXPECT_TRUE(first.onQueue([&] { return first.path->isClosed(); }));
    EXPECT_FALSE(second.onQueue([&] { return second.path->isClosed(); }));
    EXPECT_FALSE(registry.release("session", *first.path));  // a late release of the old path
    EXPECT_EQ(registry.find("session"), second.path);
    EXPECT_FALSE(second.onQueue([&] { return second.path->isClosed(); }));
    EXPECT_TRUE(registry.release("session", *second.path));
    second.onQueue([] {});
    EXPECT_TRUE(second.onQueue([&] { return second.path->isClosed(); }));
    EXPECT_EQ(registry.size(), 0u);
}
