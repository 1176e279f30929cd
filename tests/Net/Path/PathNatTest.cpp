// Path set-ups across simulated NATs (scripts/path-nat-namespaces): two homes, each behind its
// own NAT on a shared "internet" namespace that holds coturn. Plain masquerade keeps one mapping
// per socket and the punch goes through ("直连"); a port-randomising NAT on both sides defeats it
// and the relay carries the path; on one shared LAN the label is "局域网直连"; with datagrams
// dropped on the internet the retransmissions still bring the path up.
//
// The whole process lives in home A (entered before any thread exists, so the queues' threads
// and every socket they open stay inside these namespaces); home B's sockets are opened from a
// thread that enters home B.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "PathHarness.hpp"
#include "PathTestSupport.hpp"
#include "support/Shell.hpp"
#include "support/TurnServer.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

const std::string prefix = "lmpath-" + std::to_string(::getpid());
const std::string script = std::string(LUMETRA_SOURCE_DIR) + "/scripts/path-nat-namespaces";
const std::string homeA = prefix + "-homeA", homeB = prefix + "-homeB", inet = prefix + "-inet";
constexpr const char* serverIP = "203.0.113.1";

bool sh(const std::string& args) { return runCommand(script + " " + args + " >/dev/null 2>&1").status == 0; }
bool nat(const std::string& command, const std::string& arg) { return sh(command + " " + prefix + " " + arg); }

class NatNamespaces : public testing::Environment {
public:
    static inline bool ready = false;
    void SetUp() override {
        if (::geteuid() != 0) return;
        ready = sh("up " + prefix) && enterNamespace(homeA);
    }
    void TearDown() override {
        if (::geteuid() == 0) sh("down " + prefix);
    }
};
[[maybe_unused]] testing::Environment* const natNamespaces = testing::AddGlobalTestEnvironment(new NatNamespaces);

struct NatPaths : testing::Test {
    static inline std::unique_ptr<TurnServer> server;
    std::unique_ptr<PathSide> host, phone;
    Endpoint hostQuic;
    std::unique_ptr<Endpoint> phoneApp;  // beside the phone's proxy, in home B

    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(NatNamespaces::ready) << "could not make the namespaces";
        if (!server) server = std::make_unique<TurnServer>(serverIP, 3478, inet, false);
        ASSERT_TRUE(server->ready()) << server->log();
    }
    void TearDown() override {
        host.reset();
        phone.reset();
        phoneApp.reset();
        nat("nat", "easy");
        nat("loss", "0");
        nat("lan", "off");
    }
    static PathSetup::Settings settings() {
        PathSetup::Settings s;
        s.stunHost = s.turnHost = serverIP;
        s.turnPorts = {3478};
        return s;
    }
    // A side whose sockets live in `ns`: its srflx from coturn and the host candidates of `ns`.
    std::unique_ptr<PathSide> side(const std::string& name, const std::string& ns) {
        auto path = inNamespace(ns, [] { return *PathSetup::create(settings()); });
        auto s = std::make_unique<PathSide>(name, path);
        s->gather([](const Candidate& c) { return c.type == "srflx"; });
        auto port = path->proxy()->network()->localAddress().port;
        auto hosts = inNamespace(ns, [port] { return hostCandidates(port); });
        s->candidates.insert(s->candidates.begin(), hosts.begin(), hosts.end());
        return s;
    }
    void establish() {
        host = side("host", homeA);
        phone = side("phone", homeB);
        phoneApp = inNamespace(homeB, [] { return std::make_unique<Endpoint>(); });
        host->onQueue([&] { host->path->proxy()->quicEndpoint = hostQuic.address(); });
        host->establish(*phone, TurnServer::credentials("host"));
        phone->establish(*host, TurnServer::credentials("phone"));
    }
    // One datagram each way; sent again (as QUIC would) while the network drops some.
    void exchange() {
        for (int i = 0; i < 20 && hostQuic.count() == 0; ++i) {
            phoneApp->send(asBytes("to host"), phone->path->proxy()->local()->localAddress());
            hostQuic.waitFor(1, 200ms);
        }
        ASSERT_GE(hostQuic.count(), 1u);
        for (int i = 0; i < 20 && phoneApp->count() == 0; ++i) {
            hostQuic.send(asBytes("to phone"), host->path->proxy()->local()->localAddress());
            phoneApp->waitFor(1, 200ms);
        }
        ASSERT_GE(phoneApp->count(), 1u);
        EXPECT_EQ(asString(phoneApp->all()[0].data), "to phone");
    }
    // Both sides come up with `label`, and a datagram crosses each way.
    void comesUpAs(const std::string& label) {
        establish();
        EXPECT_EQ(host->outcome(), label) << types(*host);
        EXPECT_EQ(phone->outcome(), label) << types(*phone);
        exchange();
    }
    static std::string types(const PathSide& s) {
        std::string out;
        for (const auto& c : s.candidates) out += c.type + " " + c.address.description() + ",";
        return out;
    }
};

}  // namespace

TEST_F(NatPaths, EndpointIndependentMappingLetsThePunchThrough) {
    comesUpAs("直连");
    // The reflexive address is the NAT's outside, with the socket's own port kept.
    EXPECT_EQ(host->candidates.back().address.description(),
              "198.51.100.2:" + std::to_string(host->path->proxy()->network()->localAddress().port));
}

TEST_F(NatPaths, PortRandomisingNatsOnBothSidesLeaveTheRelay) {
    ASSERT_TRUE(nat("nat", "random"));
    comesUpAs("TURN 中转");
    EXPECT_FALSE(host->onQueue([&] { return host->path->puncher()->selected().has_value(); }));
}

TEST_F(NatPaths, OneSharedLanGivesTheLanLabel) {
    ASSERT_TRUE(nat("lan", "on"));
    comesUpAs("局域网直连");
}

TEST_F(NatPaths, DroppedDatagramsAreRetransmittedAndThePathStillComesUp) {
    ASSERT_TRUE(nat("loss", "25"));
    comesUpAs("直连");
}
