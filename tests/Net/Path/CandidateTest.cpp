// Candidates, their JSON form, the interface rule, the credential strings and the STUN binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>

#include "LumetraNet/Path/Candidate.hpp"
#include "LumetraNet/Path/StunBinder.hpp"
#include "PathTestSupport.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(Candidate, JsonTable) {
    struct Case {
        json in;
        std::optional<std::string> address;  // description of the parsed address, none: nil
        std::string type;
    };
    const Case cases[] = {
        {{{"ip", "192.0.2.7"}, {"port", 3478}, {"type", "srflx"}}, "192.0.2.7:3478", "srflx"},
        {{{"ip", "192.0.2.7"}, {"port", 70000}, {"type", "host"}}, "192.0.2.7:65535", "host"},
        {{{"ip", "192.0.2.7"}, {"port", -5}, {"type", "host"}}, "192.0.2.7:0", "host"},
        {{{"ip", "192.0.2.7"}, {"port", "3478"}, {"type", "host"}}, std::nullopt, ""},
        {{{"ip", "192.0.2.7"}, {"port", 3478.5}, {"type", "host"}}, std::nullopt, ""},
        {{{"ip", "stun.example.invalid"}, {"port", 3478}, {"type", "host"}}, std::nullopt, ""},
        {{{"ip", "192.0.2.7"}, {"port", 1}, {"type", "relay"}, {"extra", true}}, "192.0.2.7:1", "relay"},
        {{{"ip", "2001:db8::1"}, {"port", 443}, {"type", "host"}}, "[2001:db8:0:0:0:0:0:1]:443", "host"},
        {{{"port", 1}, {"type", "host"}}, std::nullopt, ""},
        {{{"ip", "192.0.2.7"}, {"port", 1}}, std::nullopt, ""},
        {json::array(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto parsed = Candidate::fromJSON(c.in);
        ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.in;
        if (!parsed) continue;
        EXPECT_EQ(parsed->address.description(), *c.address) << c.in;
        EXPECT_EQ(parsed->type, c.type);
    }
    Candidate v4{*SocketAddress::parse("10.0.0.5", 5000), "host"};
    EXPECT_EQ(v4.json(), (json{{"ip", "10.0.0.5"}, {"port", 5000}, {"type", "host"}}));
    EXPECT_EQ(Candidate::fromJSON(v4.json())->address, v4.address);
    // IPv6 is written byte by byte, which does not read back.
    Candidate v6{*SocketAddress::parse("2001:db8::1", 9), "host"};
    EXPECT_EQ(v6.json()["ip"], "32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1");
    EXPECT_FALSE(Candidate::fromJSON(v6.json()));
}

TEST(Candidate, InterfaceRule) {
    auto v4 = [](std::string name, std::array<std::uint8_t, 4> a, bool up = true, bool loopback = false) {
        return IPv4InterfaceAddress{std::move(name), a, up, loopback};
    };
    std::vector<IPv4InterfaceAddress> list = {
        v4("lo", {127, 0, 0, 1}, true, true),
        v4("eth0", {192, 168, 1, 20}),
        v4("eth1", {10, 0, 0, 2}, false),
        v4("utun3", {10, 8, 0, 1}),
        v4("tun0", {10, 9, 0, 1}),
        v4("wg0", {10, 10, 0, 1}),
        v4("tailscale0", {100, 100, 1, 1}),
        v4("eth2", {169, 254, 3, 4}),
        v4("eth3", {100, 64, 0, 1}),
        v4("eth4", {100, 127, 255, 254}),
        v4("eth5", {100, 63, 0, 1}),
        v4("eth6", {100, 128, 0, 1}),
        v4("br0", {192, 168, 1, 20}),  // same address twice: listed twice
    };
    std::vector<std::string> kept;
    for (const auto& c : hostCandidatesFrom(list, 4242)) {
        EXPECT_EQ(c.type, "host");
        kept.push_back(c.address.description());
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"192.168.1.20:4242", "100.63.0.1:4242", "100.128.0.1:4242",
                                              "192.168.1.20:4242"}));
    for (const auto& c : hostCandidates(1)) EXPECT_NE(c.address.host[0], 127);
}

TEST(Candidate, SystemListingFlagsTheLoopbackInterface) {
    auto listed = ipv4InterfaceAddresses();
    auto lo = std::find_if(listed.begin(), listed.end(), [](const IPv4InterfaceAddress& i) {
        return i.address == std::array<std::uint8_t, 4>{127, 0, 0, 1};
    });
    ASSERT_NE(lo, listed.end());
    EXPECT_TRUE(lo->up);
    EXPECT_TRUE(lo->loopback);
    EXPECT_EQ(lo->text(), "127.0.0.1");
}

TEST(Candidate, RandomStringsUseTheAlphabet) {
    EXPECT_EQ(randomString(0), "");
    for (size_t n : {8u, 24u, 500u}) {
        auto s = randomString(n);
        ASSERT_EQ(s.size(), n);
        for (char ch : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
    }
    EXPECT_NE(randomString(24), randomString(24));
}

namespace {

// A path queue on the manual clock, its proxy and binder, and a STUN server endpoint.
struct BinderRig {
    ManualClock clock;
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("dev.lumetra.path", clock);
    std::shared_ptr<DatagramProxy> proxy = *DatagramProxy::create(queue);
    std::shared_ptr<StunBinder> binder = StunBinder::create(queue);
    Endpoint server;
    std::vector<bool> consumed;

    BinderRig() {
        queue->sync([&] {
            proxy->onOtherDatagram = [this](ByteView d, const SocketAddress&) { consumed.push_back(binder->handle(d)); };
        });
    }
    ~BinderRig() { queue->sync([&] { proxy->close(); }); }
    std::future<StunBinder::Outcome> bind() {
        auto promise = std::make_shared<std::promise<StunBinder::Outcome>>();
        binder->binding(proxy, server.address(), StunBinder::Done([promise](StunBinder::Outcome o) { promise->set_value(o); }));
        return promise->get_future();
    }
    Bytes answerTo(size_t index, bool withMapped) {
        auto request = *StunMessage::decode(server.all().at(index).data);
        std::vector<StunMessage::Attribute> attributes;
        if (withMapped)
            attributes.push_back(StunMessage::xorAddress(StunMessage::AttributeType::xorMappedAddress,
                                                         *SocketAddress::parse("198.51.100.9", 6000), request.transactionID));
        return StunMessage(StunMessage::Method::binding, StunMessage::Class::success, request.transactionID, attributes).encode();
    }
};

std::string text(std::future<StunBinder::Outcome>& f) {
    if (f.wait_for(2s) != std::future_status::ready) return "pending";
    auto o = f.get();
    return o ? o->description() : "error: " + o.error().description;
}

SocketAddress proxyAddress(BinderRig& rig) { return loopback(rig.proxy->network()->localAddress().port); }

}  // namespace

TEST(StunBinder, AnswerToTheThirdRequestCompletesAndASecondCopyIsNotConsumed) {
    BinderRig rig;
    auto result = rig.bind();
    ASSERT_TRUE(rig.server.waitFor(1));
    rig.clock.advance(500ms);
    rig.clock.advance(500ms);
    ASSERT_TRUE(rig.server.waitFor(3));
    auto requests = rig.server.all();
    auto first = *StunMessage::decode(requests[0].data);
    EXPECT_EQ(requests[0].data.size(), 20u);  // a bare header
    EXPECT_EQ(StunMessage::decode(requests[2].data)->transactionID, first.transactionID);
    auto answer = rig.answerTo(2, true);
    rig.server.send(answer, proxyAddress(rig));
    EXPECT_EQ(text(result), "198.51.100.9:6000");
    rig.server.send(answer, proxyAddress(rig));
    ASSERT_TRUE(eventually([&] { return rig.queue->syncResult([&] { return rig.consumed.size(); }) == 2; }));
    EXPECT_EQ(rig.queue->syncResult([&] { return rig.consumed; }), (std::vector<bool>{true, false}));
    rig.clock.advance(2s);  // the remaining sends find the binding finished
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rig.server.count(), 3u);
}

TEST(StunBinder, SilentServerFailsAtThreeSecondsAfterFourRequests) {
    BinderRig rig;
    auto result = rig.bind();
    ASSERT_TRUE(rig.server.waitFor(1));
    for (int i = 0; i < 5; ++i) rig.clock.advance(500ms);
    ASSERT_TRUE(rig.server.waitFor(4));
    EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
    rig.clock.advance(500ms);
    EXPECT_EQ(text(result), "error: STUN Binding to " + rig.server.address().description() + " timed out");
    EXPECT_EQ(rig.server.count(), 4u);
    EXPECT_EQ(rig.queue->syncResult([&] { return rig.binder->pendingCount(); }), 0u);
}

TEST(StunBinder, AnswerWithoutMappedAddressFails) {
    BinderRig rig;
    auto result = rig.bind();
    ASSERT_TRUE(rig.server.waitFor(1));
    rig.server.send(rig.answerTo(0, false), proxyAddress(rig));
    EXPECT_EQ(text(result), "error: Binding response without XOR-MAPPED-ADDRESS");
}
