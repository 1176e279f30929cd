// Two path set-ups, host role and phone role, against coturn's turnserver on 127.0.0.1: the
// server-reflexive candidate from its Binding, main and backup relays, data both ways through
// channel 0x4000, LUMETRA_FORCE_TURN, and LUMETRA_TEST_BREAK_AFTER failing over to the backup. As
// root the process first moves into a network namespace of its own with only loopback.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include "PathHarness.hpp"
#include "PathTestSupport.hpp"
#include "support/TurnServer.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

// Before any thread exists, so every socket of the process is born in it.
class LoopbackNamespace : public testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) (void)std::system("ip link set lo up");
    }
};
[[maybe_unused]] testing::Environment* const loopbackNamespace = testing::AddGlobalTestEnvironment(new LoopbackNamespace);

bool onLoopback(const Candidate& c) { return c.address.isIPv4() && c.address.host[0] == 127; }

struct TurnPaths : testing::Test {
    std::unique_ptr<TurnServer> server;
    std::unique_ptr<PathSide> host, phone;
    Endpoint hostQuic, phoneApp;

    void SetUp() override {
        server = std::make_unique<TurnServer>("127.0.0.1", freeUdpPort());
        ASSERT_TRUE(server->ready()) << server->log();
    }
    PathSetup::Settings settings() {
        auto s = PathSetup::Settings::fromEnvironment();
        s.stunHost = s.turnHost = "127.0.0.1";
        s.stunPort = server->port();
        s.turnPorts = {server->port()};
        return s;
    }
    void make(PathSetup::Settings hostSettings, PathSetup::Settings phoneSettings) {
        host = std::make_unique<PathSide>("host", *PathSetup::create(hostSettings));
        phone = std::make_unique<PathSide>("phone", *PathSetup::create(phoneSettings));
        host->onQueue([&] { host->path->proxy()->quicEndpoint = hostQuic.address(); });
        host->gather(onLoopback);
        phone->gather(onLoopback);
    }
    void establish() {
        host->establish(*phone, TurnServer::credentials("host"));
        phone->establish(*host, TurnServer::credentials("phone"));
    }
    // One datagram each way between the host's QUIC endpoint and the phone's app.
    void exchange(const std::string& tag) {
        auto before = hostQuic.count();
        phoneApp.send(asBytes("to host " + tag), phone->path->proxy()->local()->localAddress());
        ASSERT_TRUE(hostQuic.waitFor(before + 1)) << tag;
        EXPECT_EQ(asString(hostQuic.all().back().data), "to host " + tag);
        auto back = phoneApp.count();
        hostQuic.send(asBytes("to phone " + tag), host->path->proxy()->local()->localAddress());
        ASSERT_TRUE(phoneApp.waitFor(back + 1)) << tag;
        EXPECT_EQ(asString(phoneApp.all().back().data), "to phone " + tag);
    }
    // Allocations of a user that the server saw given back (a Refresh with LIFETIME 0).
    int releases(const std::string& name) {
        auto log = server->log();
        int count = 0;
        for (size_t at = 0; (at = log.find(":" + name + ">, lifetime=0", at)) != std::string::npos; ++at) ++count;
        return count;
    }
    static bool routesReady(PathSide& side) {
        auto ids = side.routeIDs();
        return std::count(ids.begin(), ids.end(), "turn") && std::count(ids.begin(), ids.end(), "turn2");
    }
};

}  // namespace

TEST_F(TurnPaths, ReflexiveCandidateDirectPathAndBothRelaysCarryDataEachWay) {
    make(settings(), settings());
    for (auto* side : {host.get(), phone.get()}) {
        ASSERT_EQ(side->candidates.size(), 1u) << side->name;
        EXPECT_EQ(side->candidates[0].type, "srflx");
        EXPECT_EQ(side->candidates[0].address.port, side->path->proxy()->network()->localAddress().port);
    }
    establish();
    EXPECT_EQ(host->outcome(), "直连");
    EXPECT_EQ(phone->outcome(), "直连");
    ASSERT_TRUE(waitUntil([&] { return routesReady(*host) && routesReady(*phone); }, 10s))
        << host->summary() << " / " << phone->summary();
    EXPECT_TRUE(host->hasLog("backup TURN path ready (server port " + std::to_string(server->port()) + ")"));
    exchange("direct");

    // Through the main relays, channel 0x4000, on both sides.
    for (auto* side : {host.get(), phone.get()}) {
        side->onQueue([&] {
            side->path->switchTo("turn");
            const auto& turn = std::get<DatagramProxy::Turn>(*side->path->proxy()->path);
            EXPECT_EQ(turn.channel, 0x4000);
            EXPECT_EQ(turn.client, side->path->turn());
        });
    }
    exchange("relay");
    exchange("relay again");
    for (auto* side : {host.get(), phone.get()}) {
        side->onQueue([&] {
            EXPECT_TRUE(side->path->turn()->relayed().has_value());
            EXPECT_NE(side->path->turn()->relayed(), side->path->backupTurn()->relayed());
        });
    }
    auto ids = host->routeIDs();
    std::sort(ids.begin(), ids.end());  // "turn" may come before "direct" when the relay was quicker
    EXPECT_EQ(ids, (std::vector<std::string>{"direct", "turn", "turn2"}));
}

TEST_F(TurnPaths, ForcedTurnSendsNoCheckAndTakesTheRelay) {
    ::setenv("LUMETRA_FORCE_TURN", "", 1);
    auto forced = settings();
    ::unsetenv("LUMETRA_FORCE_TURN");
    ASSERT_TRUE(forced.forceTurn);
    make(forced, forced);
    establish();
    EXPECT_EQ(host->outcome(), "TURN 中转");
    EXPECT_EQ(phone->outcome(), "TURN 中转");
    exchange("forced");
    EXPECT_EQ(host->onQueue([&] { return host->path->puncher()->checksSent(); }), 0);
    EXPECT_EQ(host->routeIDs().front(), "turn");
}

TEST_F(TurnPaths, TestBreakCutsTheRelayInUseAndTheMonitorMovesToTheBackup) {
    auto forced = settings();
    forced.forceTurn = true;
    ::setenv("LUMETRA_TEST_BREAK_AFTER", "2", 1);
    auto breaking = settings();
    ::unsetenv("LUMETRA_TEST_BREAK_AFTER");
    breaking.forceTurn = true;
    ASSERT_EQ(breaking.testBreakAfter, 2.0);
    make(breaking, forced);
    establish();
    ASSERT_EQ(host->outcome(), "TURN 中转");
    ASSERT_EQ(phone->outcome(), "TURN 中转");
    ASSERT_TRUE(waitUntil([&] { return routesReady(*host) && routesReady(*phone); }, 10s));
    exchange("before the cut");
    ASSERT_TRUE(waitUntil([&] { return host->hasLog("test: dropping everything sent through TURN 中转"); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return !host->changeLines().empty(); }, 5s));
    auto change = host->changeLines()[0];
    EXPECT_EQ(change.rfind("TURN 中转（备用）（TURN 中转 1.", 0), 0u) << change;
    host->onQueue([&] {
        EXPECT_EQ(host->path->current(), "turn2");
        EXPECT_EQ(host->path->switches(), 1);
        EXPECT_GT(host->path->proxy()->droppedBlocked, 0);
        EXPECT_NE(host->path->summary().find(", switched 1×, "), std::string::npos) << host->path->summary();
        EXPECT_NE(host->path->summary().find(" by the test switch"), std::string::npos);
    });
    // The phone's answers to the host's probes went back through the cut relay too: it moves as well.
    ASSERT_TRUE(waitUntil([&] { return phone->onQueue([&] { return phone->path->current() == "turn2"; }); }, 5s));
    exchange("after the cut");
}

TEST_F(TurnPaths, ClosingReleasesBothAllocationsAndALateAllocationIsGivenBack) {
    make(settings(), settings());
    establish();
    ASSERT_EQ(host->outcome(), "直连");
    ASSERT_TRUE(waitUntil([&] { return routesReady(*host) && routesReady(*phone); }, 10s));
    host->path->close();
    EXPECT_TRUE(waitUntil([&] { return releases("host") == 2; }, 5s)) << server->log();

    // A path closed while its Allocate is still unanswered (the server held still meanwhile)
    // gives the allocation back as soon as it is made.
    auto late = std::make_unique<PathSide>("late", *PathSetup::create(settings()));
    ::kill(server->pid(), SIGSTOP);
    late->establish("ufragXYZ", std::string(24, 'p'), {}, TurnServer::credentials("late"));
    std::this_thread::sleep_for(100ms);
    late->path->close();
    std::this_thread::sleep_for(50ms);
    ::kill(server->pid(), SIGCONT);
    EXPECT_EQ(late->outcome(), "error: 连接已关闭");
    EXPECT_TRUE(waitUntil([&] { return releases("late") == 1; }, 5s)) << server->log();
}
