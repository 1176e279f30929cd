// The real Tailscale-address path: this test process moves into a network namespace of its own
// (the host, 100.64.0.1 on "tailscale0"), and `openssl s_client` runs in a second one (the
// phone, 100.64.0.2 to .7 and 10.1.0.2), joined by a veth pair. Needs root; names are unique
// per run and removed at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Host/Server/ServerHarness.hpp"
#include "LumetraCore/Hex.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "LumetraNet/Agent/HostAgent.hpp"
#include "Platform/Process/Process.hpp"
#include "support/TailnetNamespaces.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& script, std::chrono::milliseconds timeout = 20s) {
    ProcessOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "exec 2>&1\n" + script};
    o.timeout = timeout;
    auto out = runProcess(o);
    if (!out) return "launch failed: " + out.error().text;
    return std::string(out->standardOutput.begin(), out->standardOutput.end());
}

const std::string suffix = std::to_string(::getpid());
const std::string hostNs = "lumetra-h-" + suffix;
const std::string phoneNs = "lumetra-p-" + suffix;
const std::string phoneLink = "lmp" + suffix;

class HostServerNetns : public ::testing::Test {
protected:
    static inline bool ready = false;
    static inline std::string setupOutput;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        const std::string hostLink = "lmh" + suffix;
        // Interfaces the own-address lookup must pass over, listed first: a Tailscale name with
        // another range, and the range on another name.
        std::string script = "set -e\n" +
                             tailnetNamespacesScript(hostNs, phoneNs, hostLink, phoneLink,
                                                     "ip -n " + hostNs + " link add tailscale5 type veth peer name eth9\n"
                                                     "ip -n " + hostNs + " addr add 192.168.77.1/24 dev tailscale5\n"
                                                     "ip -n " + hostNs + " addr add 100.64.9.1/32 dev eth9\n") +
                             "ip -n " + hostNs + " addr add 10.1.0.1/24 dev tailscale0\n";
        for (int i = 3; i <= 7; ++i) {
            script += "ip -n " + phoneNs + " addr add 100.64.0." + std::to_string(i) + "/32 dev " + phoneLink + "\n";
        }
        script += "ip -n " + phoneNs + " addr add 10.1.0.2/24 dev " + phoneLink + "\n"
                  "echo ok\n";
        setupOutput = run(script, 20s);
        if (setupOutput != "ok\n") return;
        // Before any queue exists, so every pool thread is born in the host's namespace.
        int fd = ::open(("/run/netns/" + hostNs).c_str(), O_RDONLY | O_CLOEXEC);
        ready = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    static void TearDownTestSuite() {
        if (::geteuid() == 0) run("ip netns del " + hostNs + " 2>/dev/null; ip netns del " + phoneNs + " 2>/dev/null");
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(ready) << "could not make the network namespaces: " << setupOutput;
    }

    HostConfig config(std::vector<std::string> logins = {"alice@example.com"}, std::vector<std::string> nodes = {}) {
        HostConfig c;
        c.allowedLoginNames = std::move(logins);
        c.allowedNodeNames = std::move(nodes);
        c.rendezvous = false;
        return c;
    }

    void startServer(ServerHarness& h, HostConfig c) {
        auto own = TailscaleCLI::tailscaleIPv4();
        ASSERT_EQ(own, "100.64.0.1");
        h.setOwnAddress(own);
        h.start(std::move(c));
        ASSERT_TRUE(h.waitForLine("listening on 100.64.0.1:7420 (TLS, "));
    }

    // openssl s_client from the phone's namespace with `source` as its address: sends a hello
    // frame, waits `linger` for the answer, then hangs up. Output and errors together.
    std::string phone(ServerHarness& h, const std::string& source, const LumetraTLS::Key& key,
                      const std::string& linger = "1.5", bool background = false) {
        msg::Hello hello;
        hello.clientName = "s_client";
        auto frame = framed(hello).value();
        auto file = h.tool.dir() / ("hello-" + source);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
        // The source address is chosen here, before the client starts, so that clients started
        // in the background keep theirs.
        run("ip -n " + phoneNs + " route replace 100.64.0.1/32 dev " + phoneLink + " src " + source);
        std::string script = "(cat " + file.string() + "; sleep " + linger + ") | ip netns exec " + phoneNs +
                             " openssl s_client -connect 100.64.0.1:7420 -tls1_2 -cipher ECDHE-PSK-CHACHA20-POLY1305"
                             " -psk_identity '" + key.identity + "' -psk " + hexEncode(key.secret) + " 2>&1";
        if (background) {
            run("(" + script + ") >/dev/null 2>&1 &");
            return {};
        }
        return run(script);
    }

    // TCP connections from the phone's namespace to the listener that are established.
    size_t establishedFromPhone() {
        auto out = run("ip netns exec " + phoneNs + " ss -Htn state established dst 100.64.0.1");
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// The own login comes from whois of the own address (slowly: a phone that comes meanwhile waits
// for it rather than meeting an empty login list); a phone holding its paired key completes the
// TLS 1.2 PSK handshake and gets helloAck. The pending pairing key may only pair.
TEST_F(HostServerNetns, PairedPhoneCompletesTheHandshakeAndGetsAnAnswerToHello) {
    ServerHarness h;
    h.tool.setWhois("100.64.0.1", FakeTailscale::whoisFor("alice@example.com", "workstation"));
    h.tool.setWhoisMode("100.64.0.1", "slow");
    h.tool.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
    auto key = h.pairPhone();
    auto pending = h.store->beginPairing();
    startServer(h, config({}));
    EXPECT_EQ(h.countLines("allowed logins"), 0u);

    auto out = phone(h, "100.64.0.2", key, "4");
    EXPECT_EQ(h.countLines("allowed logins: alice@example.com"), 1u);
    EXPECT_TRUE(contains(out, "New, TLSv1.2, Cipher is ECDHE-PSK-CHACHA20-POLY1305")) << out;
    EXPECT_TRUE(contains(out, hostName())) << out;  // helloAck carries the host name
    EXPECT_TRUE(h.waitForLine("session started: alices-iphone · alice@example.com (100.64.0.2)"));

    auto pairingOnly = phone(h, "100.64.0.2", pending.key);
    EXPECT_TRUE(contains(pairingOnly, "Cipher is ECDHE-PSK-CHACHA20-POLY1305")) << pairingOnly;
    EXPECT_TRUE(contains(pairingOnly, "这台手机还没有配对")) << pairingOnly;
    EXPECT_FALSE(contains(pairingOnly, hostName())) << pairingOnly;
}

TEST_F(HostServerNetns, WrongKeysFailTheHandshakeAndAreReportedAsRefusals) {
    ServerHarness h;
    h.tool.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
    auto key = h.pairPhone();
    startServer(h, config());
    struct Case {
        const char* name;
        LumetraTLS::Key key;
    };
    const Case cases[] = {
        {"wrong secret", {key.identity, Bytes(32, 0x5a)}},
        {"unknown identity", {"dev-00000000deadbeef", key.secret}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto out = phone(h, "100.64.0.2", cases[i].key);
        EXPECT_TRUE(contains(out, "alert")) << cases[i].name << ": " << out;
        EXPECT_FALSE(contains(out, hostName())) << cases[i].name;
        const std::string line = "rejected 100.64.0.2: TLS 认证失败（未配对或密钥不对）：";
        ASSERT_TRUE(h.waitForLine(line)) << cases[i].name;
        EXPECT_EQ(h.countLines(line), i + 1) << cases[i].name;
    }
    h.settle();
    const std::vector refused(2, serverevent::Rejected{"100.64.0.2：TLS 认证失败（未配对）"});
    EXPECT_EQ(h.eventsOf<serverevent::Rejected>(), refused);
}

// Refusals by address, login, node and whois failure: each peer gets the unauthorized message
// after the handshake and is closed, and the connection log names the reason.
TEST_F(HostServerNetns, PeersThatTheRulesRefuse) {
    ServerHarness h;
    h.tool.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
    h.tool.setWhois("100.64.0.3", FakeTailscale::whoisFor("mallory@example.com", "mallory-phone"));
    h.tool.setWhois("100.64.0.4", FakeTailscale::whoisFor("ALICE@example.com", "other-ipad"));
    h.tool.setWhoisMode("100.64.0.5", "fail");
    h.tool.setWhoisMode("100.64.0.7", "garbage");
    auto key = h.pairPhone();
    startServer(h, config({"alice@example.com"}, {"Alices-iPhone"}));
    struct Case {
        const char* source;
        const char* line;
    };
    const Case cases[] = {
        {"10.1.0.2", "rejected 10.1.0.2: 不是 Tailscale 地址"},
        {"100.64.0.3", "rejected 100.64.0.3: mallory-phone · mallory@example.com 不在允许列表"},
        {"100.64.0.4", "rejected 100.64.0.4: other-ipad · ALICE@example.com 不在允许列表"},
        {"100.64.0.5", "rejected 100.64.0.5: whois 失败：tailscale exited 1: backend error: not running\\n"},
        {"100.64.0.7", "rejected 100.64.0.7: whois 失败："},
    };
    for (const auto& c : cases) {
        auto out = phone(h, c.source, key);
        EXPECT_TRUE(contains(out, "未授权")) << c.source << ": " << out;
        EXPECT_FALSE(contains(out, hostName())) << c.source;
        EXPECT_TRUE(h.waitForLine(c.line)) << c.source;
    }
    EXPECT_FALSE(contains(h.tool.calls(), "10.1.0.2"));  // no whois for a non-Tailscale address
    // The listed node, under a login that differs in case, is let in.
    auto out = phone(h, "100.64.0.2", key);
    EXPECT_TRUE(contains(out, hostName())) << out;
}

// A hanging whois is killed at its deadline and refuses only its own peer; meanwhile the server
// admits others. At most four whois runs go at once.
TEST_F(HostServerNetns, HangingWhoisNeverStallsTheServerAndRunsAreCapped) {
    ServerHarness h;
    h.tool.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
    h.tool.setWhoisMode("100.64.0.6", "hang-hard");
    auto key = h.pairPhone();
    startServer(h, config());

    for (int i = 0; i < 6; ++i) phone(h, "100.64.0.6", key, "8", true);
    auto countHanging = [&] {
        auto calls = h.tool.calls();
        size_t n = 0;
        for (auto at = calls.find("100.64.0.6"); at != std::string::npos; at = calls.find("100.64.0.6", at + 1)) ++n;
        return n;
    };
    auto until = std::chrono::steady_clock::now() + 10s;
    while ((establishedFromPhone() < 6 || countHanging() < HostServer::maxConcurrentWhois) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);  // the first runs hang for 6 s: nobody else may start
    EXPECT_EQ(countHanging(), HostServer::maxConcurrentWhois);

    const std::string timedOut = "rejected 100.64.0.6: whois 失败：tailscale CLI timed out";
    until = std::chrono::steady_clock::now() + 40s;
    while (h.countLines(timedOut) < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.countLines(timedOut), 6u);
    EXPECT_EQ(countHanging(), 6u);

    // With one whois hanging, another phone is admitted at once.
    phone(h, "100.64.0.6", key, "8", true);
    until = std::chrono::steady_clock::now() + 10s;
    while (countHanging() < 7 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    auto out = phone(h, "100.64.0.2", key, "2");
    EXPECT_TRUE(contains(out, hostName())) << out;
    EXPECT_TRUE(h.waitForLine("session started: alices-iphone · alice@example.com (100.64.0.2)"));
    EXPECT_EQ(h.countLines(timedOut), 6u);  // the seventh still hangs
}

// Forgetting a paired phone ends its live session over TLS; another phone's removal leaves it.
TEST_F(HostServerNetns, RemovingAPairedPhoneEndsItsLiveSession) {
    ServerHarness h;
    h.tool.setWhois("100.64.0.1", FakeTailscale::whoisFor("alice@example.com", "workstation"));
    auto key = h.pairPhone();
    auto other = h.pairPhone("Alice's iPad");
    startServer(h, config());
    TestPhone phone("100.64.0.1", 7420, key);
    ASSERT_TRUE(phone.handshake);
    msg::Hello hello;
    hello.clientName = "test phone";
    phone.send(hello);
    ASSERT_TRUE(h.waitForLine("session started: "));

    h.store->removeDevice(other.identity);
    h.settle();
    phone.send(msg::Ping{7, 1});
    auto ponged = [&] {
        for (auto got = phone.receive(1); !phone.ended; got = phone.receive(got.size() + 1)) {
            if (std::find(got.begin(), got.end(), Message(msg::Pong{7, 1})) != got.end()) return true;
        }
        return false;
    };
    EXPECT_TRUE(ponged());

    h.store->removeDevice(key.identity);
    EXPECT_TRUE(phone.waitForEnd());
    auto got = phone.receive(SIZE_MAX);
    EXPECT_NE(std::find(got.begin(), got.end(), Message(msg::Error{ErrorCode::unauthorized, HostAgent::notPairedText})),
              got.end());
    EXPECT_TRUE(h.waitForLine("session ended after 0m0s: "));
    auto lines = h.logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
        return l.starts_with("session ended after 0m0s: ") && l.ends_with(": paired phone removed");
    }));
}
