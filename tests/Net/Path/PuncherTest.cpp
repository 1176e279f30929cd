// Connectivity checks against a scripted peer on 127.0.0.1, on the manual clock.
#include <gtest/gtest.h>

#include "LumetraNet/Path/Puncher.hpp"
#include "PathTestSupport.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using Type = StunMessage::AttributeType;

namespace {

const std::string peerUfrag = "PEERufrg";
const std::string peerPassword = "peerPasswordIs24CharsXYZ";

struct PuncherRig {
    ManualClock clock;
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("dev.lumetra.path", clock);
    std::shared_ptr<DatagramProxy> proxy = *DatagramProxy::create(queue);
    std::shared_ptr<Puncher> puncher = Puncher::create(proxy, queue);
    Endpoint peer;
    std::vector<bool> consumed;
    std::vector<std::optional<Candidate>> callbacks;

    PuncherRig() {
        queue->sync([&] {
            proxy->onOtherDatagram = [this](ByteView d, const SocketAddress& from) { consumed.push_back(puncher->handle(d, from)); };
        });
    }
    ~PuncherRig() { queue->sync([&] { proxy->close(); }); }

    SocketAddress address() { return loopback(proxy->network()->localAddress().port); }
    void start(std::vector<Candidate> candidates, Clock::Duration timeout = 10s) {
        queue->sync([&] {
            puncher->start(peerUfrag, peerPassword, candidates, timeout,
                           [this](std::optional<Candidate> c) { callbacks.push_back(c); });
        });
    }
    // The peer's check as it would send it: USERNAME ours:theirs, keyed with our password.
    Bytes check(std::string username = {}, std::string key = {}) {
        if (username.empty()) username = puncher->localUfrag + ":" + peerUfrag;
        if (key.empty()) key = puncher->localPassword;
        return StunMessage(StunMessage::Method::binding, StunMessage::Class::request, StunMessage::newTransactionID(),
                           {StunMessage::text(Type::username, username)})
            .encode(asBytes(key));
    }
    // The peer's answer to one of our checks.
    static Bytes answer(const Bytes& request, const std::string& key = peerPassword) {
        auto m = *StunMessage::decode(request);
        return StunMessage(StunMessage::Method::binding, StunMessage::Class::success, m.transactionID).encode(asBytes(key));
    }
    size_t consumedCount() { return queue->syncResult([&] { return consumed.size(); }); }
    template <class F>
    auto onQueue(F f) {
        return queue->syncResult(f);
    }
};

std::vector<StunMessage> stunFrom(Endpoint& e) {
    std::vector<StunMessage> out;
    for (auto& d : e.all()) {
        if (auto m = StunMessage::decode(d.data)) out.push_back(*m);
    }
    return out;
}

}  // namespace

TEST(Puncher, ChecksCarryTheCredentialsAndRepeatEveryFiftyMilliseconds) {
    PuncherRig rig;
    rig.start({{rig.peer.address(), "host"}, {rig.peer.address(), "srflx"}});  // the same target once
    ASSERT_TRUE(rig.peer.waitFor(1));
    rig.clock.advance(50ms);
    ASSERT_TRUE(rig.peer.waitFor(2));
    std::this_thread::sleep_for(20ms);
    auto checks = stunFrom(rig.peer);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(*checks[0].textAttribute(Type::username), peerUfrag + ":" + rig.puncher->localUfrag);
    EXPECT_TRUE(StunMessage::hasValidIntegrity(rig.peer.all()[0].data, asBytes(peerPassword)));
    EXPECT_NE(checks[0].transactionID, checks[1].transactionID);
    EXPECT_EQ(checks[0].attributes.size(), 2u);  // USERNAME and MESSAGE-INTEGRITY only
    EXPECT_EQ(rig.onQueue([&] { return rig.puncher->targets().size(); }), 1u);
    EXPECT_EQ(rig.puncher->localUfrag.size(), 8u);
    EXPECT_EQ(rig.puncher->localPassword.size(), 24u);
}

TEST(Puncher, PeerChecksAreAnsweredOnlyAfterStartAndOnlyWhenTheyProveTheCredentials) {
    PuncherRig rig;
    rig.peer.send(rig.check(), rig.address());  // before start
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == 1; }));
    rig.start({});
    rig.peer.send(rig.check(peerUfrag + ":" + rig.puncher->localUfrag), rig.address());  // the wrong order
    rig.peer.send(rig.check({}, "not the password"), rig.address());
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.peer.count(), 0u);

    auto good = rig.check();
    rig.peer.send(good, rig.address());
    ASSERT_TRUE(rig.peer.waitFor(1));
    auto reply = rig.peer.all()[0].data;
    auto answer = *StunMessage::decode(reply);
    EXPECT_EQ(answer.messageClass, StunMessage::Class::success);
    EXPECT_EQ(answer.transactionID, StunMessage::decode(good)->transactionID);
    EXPECT_EQ(answer.xorAddress(Type::xorMappedAddress), rig.peer.address());
    EXPECT_TRUE(StunMessage::hasValidIntegrity(reply, asBytes(rig.puncher->localPassword)));
    EXPECT_EQ(rig.onQueue([&] { return std::vector<bool>(rig.consumed); }), (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(rig.onQueue([&] { return rig.puncher->checksAnswered(); }), 1);
    EXPECT_TRUE(rig.onQueue([&] { return rig.proxy->validatedPeers.count(rig.peer.address()) == 1; }));
}

TEST(Puncher, PeerCheckFromANewAddressAddsOnePeerReflexiveTargetAndOneCheck) {
    PuncherRig rig;
    rig.start({});
    rig.peer.send(rig.check(), rig.address());
    ASSERT_TRUE(rig.peer.waitFor(2));  // the answer and our own check at once
    rig.peer.send(rig.check(), rig.address());
    ASSERT_TRUE(rig.peer.waitFor(3));
    std::this_thread::sleep_for(30ms);
    auto got = stunFrom(rig.peer);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].messageClass, StunMessage::Class::request);
    EXPECT_EQ(got[2].messageClass, StunMessage::Class::success);
    rig.onQueue([&] {
        ASSERT_EQ(rig.puncher->targets().size(), 1u);
        EXPECT_EQ(rig.puncher->targets()[0].type, "prflx");
        EXPECT_EQ(rig.puncher->checksSent(), 1);
    });
}

TEST(Puncher, OnlyAVerifiedAnswerFromTheCheckedAddressSelects) {
    PuncherRig rig;
    Endpoint elsewhere;
    rig.start({{rig.peer.address(), "host"}});
    ASSERT_TRUE(rig.peer.waitFor(1));
    auto first = rig.peer.all()[0].data;
    elsewhere.send(PuncherRig::answer(first), rig.address());  // another port: consumed, entry gone
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == 1; }));
    rig.peer.send(PuncherRig::answer(first), rig.address());  // the entry is gone: not ours any more
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == 2; }));
    rig.clock.advance(50ms);
    ASSERT_TRUE(rig.peer.waitFor(2));
    rig.peer.send(PuncherRig::answer(rig.peer.all()[1].data, "wrong password"), rig.address());
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == 3; }));
    EXPECT_EQ(rig.onQueue([&] { return std::vector<bool>(rig.consumed); }), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(rig.onQueue([&] { return rig.callbacks.empty() && !rig.puncher->selected(); }));

    rig.clock.advance(50ms);
    ASSERT_TRUE(rig.peer.waitFor(3));
    auto third = rig.peer.all()[2].data;
    rig.peer.send(PuncherRig::answer(third), rig.address());
    rig.peer.send(PuncherRig::answer(third), rig.address());  // a duplicate changes nothing
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == 5; }));
    rig.onQueue([&] {
        ASSERT_EQ(rig.callbacks.size(), 1u);
        EXPECT_EQ(rig.callbacks[0]->address, rig.peer.address());
        EXPECT_EQ(rig.callbacks[0]->type, "host");
        EXPECT_EQ(rig.proxy->validatedPeers.size(), 1u);
    });
    rig.clock.advance(200ms);  // no more passes once selected
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.peer.count(), 3u);
}

TEST(Puncher, RefusingFilterSendsNothingAndTimesOutWithNone) {
    PuncherRig rig;
    rig.onQueue([&] { rig.puncher->mayCheck = [](const SocketAddress&) { return false; }; });
    rig.start({{rig.peer.address(), "host"}}, 200ms);
    rig.peer.send(rig.check(), rig.address());
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == 1; }));
    for (int i = 0; i < 4; ++i) rig.clock.advance(50ms);
    ASSERT_TRUE(eventually([&] { return rig.onQueue([&] { return rig.callbacks.size(); }) == 1; }));
    EXPECT_FALSE(rig.onQueue([&] { return rig.callbacks[0].has_value(); }));
    EXPECT_EQ(rig.peer.count(), 0u);
}

TEST(Puncher, StopMeansNoCallbackAtAll) {
    PuncherRig rig;
    rig.start({{rig.peer.address(), "host"}}, 100ms);
    rig.puncher->stop();
    rig.clock.advance(200ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(rig.onQueue([&] { return rig.callbacks.empty() && rig.puncher->isStopped(); }));
}

// A peer with many interfaces (container bridges) lists its host candidates first and its
// server-reflexive one last: the cut must keep that one, and the relay, and the hosts in order.
TEST(Puncher, TheCutKeepsThePeersReflexiveAndRelayCandidates) {
    PuncherRig rig;
    std::vector<Candidate> hosts;
    for (std::uint16_t i = 1; i <= 20; ++i) hosts.push_back({SocketAddress(Bytes{127, 0, 0, 2}, i), "host"});
    std::vector<Candidate> list = hosts;
    Candidate relay{SocketAddress(Bytes{127, 0, 0, 3}, 7), "relay"};
    list.insert(list.begin() + 10, relay);
    list.push_back({rig.peer.address(), "srflx"});
    rig.start(list);

    ASSERT_TRUE(rig.peer.waitFor(1)) << "no check reached the reflexive candidate";
    auto targets = rig.onQueue([&] { return rig.puncher->targets(); });
    ASSERT_EQ(targets.size(), Puncher::maxPeerCandidates);
    EXPECT_EQ(targets[0].address, relay.address);
    EXPECT_EQ(targets[1].address, rig.peer.address());
    for (size_t i = 2; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].address, hosts[i - 2].address) << i;
        EXPECT_EQ(targets[i].type, "host");
    }
}

TEST(Puncher, ThePeerCannotNameUnboundedTargets) {
    PuncherRig rig;
    std::vector<Candidate> many;
    for (int i = 1; i <= 40; ++i) many.push_back({loopback(static_cast<std::uint16_t>(rig.peer.address().port)), "host"});
    for (int i = 1; i <= 40; ++i) many.push_back({SocketAddress(Bytes{127, 0, 0, 2}, static_cast<std::uint16_t>(i)), "host"});
    rig.start(many, 0ms);
    EXPECT_EQ(rig.onQueue([&] { return rig.puncher->targets().size(); }), Puncher::maxPeerCandidates);
    std::vector<std::unique_ptr<Endpoint>> senders;
    for (size_t i = 0; i < Puncher::maxPeerReflexive + 3; ++i) {
        senders.push_back(std::make_unique<Endpoint>());
        senders.back()->send(rig.check(), rig.address());
    }
    ASSERT_TRUE(eventually([&] { return rig.consumedCount() == senders.size(); }));
    EXPECT_EQ(rig.onQueue([&] { return rig.puncher->targets().size(); }),
              Puncher::maxPeerCandidates + Puncher::maxPeerReflexive);
}
