// The real lumetra-host program on a Tailscale address, with the real test phone as peer: the
// host runs in a network namespace of its own (100.64.0.1 on "tailscale0"), the phone in a
// second one (100.64.0.2), joined by a veth pair; the Tailscale tool is the stand-in. With no
// phone paired the host prints a pairing link; the phone pairs with it, then connects with the
// key it got and records the video. Needs root; names are unique per run and removed at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LumetraCore/Hex.hpp"
#include "e2e/HostProgram.hpp"
#include "support/FakeTailscale.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TailnetNamespaces.hpp"
#include "support/TestDisplay.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

const std::string suffix = std::to_string(::getpid());
const std::string hostNs = "lumetra-eh-" + suffix;
const std::string phoneNs = "lumetra-ep-" + suffix;
const std::vector<std::string> inHostNs = {"ip", "netns", "exec", hostNs};
const std::vector<std::string> inPhoneNs = {"ip", "netns", "exec", phoneNs};
constexpr uint16_t port = 7420;  // the namespace is the host's alone

// The link on the line after the host's pairing offer.
std::string pairingLink(const std::string& hostOutput) {
    const std::string offer = "pair within 5 minutes with:\n  ";
    auto at = hostOutput.find(offer);
    if (at == std::string::npos) return {};
    at += offer.size();
    return hostOutput.substr(at, hostOutput.find('\n', at) - at);
}

class ProgramNetnsE2E : public ::testing::Test {
protected:
    static inline bool ready = false;
    static inline std::string setupOutput;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        const std::string hostLink = "leh" + suffix, phoneLink = "lep" + suffix;
        setupOutput = commandLine("set -e; exec 2>&1\n" +
                                    tailnetNamespacesScript(hostNs, phoneNs, hostLink, phoneLink) + "echo ok");
        ready = setupOutput == "ok";
    }
    static void TearDownTestSuite() {
        if (::geteuid() == 0) {
            (void)commandLine("ip netns del " + hostNs + " 2>/dev/null; ip netns del " + phoneNs + " 2>/dev/null");
        }
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        display_ = useTestDisplay("xvfb_program_netns");
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(ready) << "could not make the network namespaces: " << setupOutput;
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(1280, 720));
        // The host's own login comes from whois of its own address; the phone's is the same.
        tool_.setWhois("100.64.0.1", FakeTailscale::whoisFor("alice@example.com", "workstation"));
        tool_.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
        home_.writeSettings({{"rendezvous", false}, {"port", port}});
    }

    // The host sees a private copy of /etc that names the computer `prettyName`, as hostnamectl
    // would, so that the computer's name and the host name differ.
    std::unique_ptr<Child> startHost() {
        auto etc = home_.dir() / "etc";
        std::vector<std::string> prefix = inHostNs;
        prefix.insert(prefix.end(), {"unshare", "-m", "sh", "-c",
                                     "set -e; rm -rf '" + etc.string() + "'; cp -a /etc '" + etc.string() +
                                         "'; printf 'PRETTY_HOSTNAME=\"" + prettyName + "\"\\n' > '" + etc.string() +
                                         "/machine-info'; mount --bind '" + etc.string() + "' /etc; exec \"$@\"",
                                     "sh"});
        auto host = home_.startHost({{"DISPLAY", display_}, {"LUMETRA_TAILSCALE_DIRS", tool_.dir().string()}}, prefix);
        EXPECT_TRUE(host->waitForOutput("listening on 100.64.0.1:" + std::to_string(port)))
            << host->output() << host->errors();
        return host;
    }
    std::unique_ptr<Child> phone(const std::string& name, std::vector<std::string> arguments) {
        return startPhone(home_.dir(), std::move(arguments), inPhoneNs, name);
    }
    // Pairs the test phone through the link `host` printed; the device file it saved.
    std::filesystem::path pairPhone(const Child& host) {
        EXPECT_TRUE(host.waitForOutput("pair within 5 minutes with:\n  ")) << host.output();
        auto link = pairingLink(host.output());
        EXPECT_FALSE(link.empty()) << host.output();
        auto device = home_.dir() / "dev.json";
        auto pair = phone("pair", {"pair", link, "--name", "Test Phone", "--save", device.string()});
        EXPECT_EQ(pair->exitCode(15s), 0) << pair->output() << pair->errors() << readText(home_.log());
        EXPECT_NE(pair->output().find("pairResult"), std::string::npos) << pair->output();
        // Pairing names the computer as its user knows it.
        EXPECT_NE(pair->output().find(" host " + prettyName + "\n"), std::string::npos) << pair->output();
        return device;
    }

    static inline const std::string prettyName = "Alice’s Workstation";
    std::string display_;
    HostHome home_;
    FakeTailscale tool_;
};

}  // namespace

TEST_F(ProgramNetnsE2E, PhonePairsWithThePrintedLinkThenStreamsOverTlsAndAWrongKeyIsRefused) {
    BusyPattern pattern(1280, 720, 30);
    auto host = startHost();
    auto device = pairPhone(*host);
    ASSERT_FALSE(HasFailure());
    auto saved = nlohmann::json::parse(readText(device), nullptr, false);
    ASSERT_FALSE(saved.is_discarded());
    const std::string deviceID = saved["deviceID"];

    // The host keeps the phone, readable by its user only.
    auto paired = home_.config() / "paired-devices.json";
    struct stat st{};
    ASSERT_EQ(::stat(paired.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto devices = nlohmann::json::parse(readText(paired), nullptr, false);
    ASSERT_TRUE(devices.is_array() && devices.size() == 1) << readText(paired);
    EXPECT_EQ(devices[0]["id"], deviceID);
    EXPECT_EQ(devices[0]["name"], "Test Phone");

    auto file = home_.dir() / "tls.h264";
    auto connect = phone("connect", {"connect", "100.64.0.1:" + std::to_string(port), "--device", device.string(),
                                     "--seconds", "3", "--record", file.string()});
    ASSERT_EQ(connect->exitCode(15s), 0) << connect->output() << connect->errors();
    auto out = connect->output();
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    EXPECT_NE(out.find("helloAck version 5 host " + std::string(name) + "\n"), std::string::npos) << out;
    EXPECT_TRUE(recordingDecodesAtAnnouncedSize(file, out));
    EXPECT_TRUE(home_.waitForLine("session started: alices-iphone · alice@example.com (100.64.0.2)"))
        << readText(home_.log());

    auto wrong = phone("wrong", {"connect", "100.64.0.1:" + std::to_string(port), "--identity", deviceID, "--key",
                                 hexEncode(Bytes(32, 0x5a)), "--seconds", "2"});
    EXPECT_NE(wrong->exitCode(15s), 0) << wrong->output();
    EXPECT_EQ(wrong->output().find("helloAck"), std::string::npos) << wrong->output();
    EXPECT_TRUE(home_.waitForLine("rejected 100.64.0.2: TLS 认证失败（未配对或密钥不对）："))
        << readText(home_.log());

    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
    EXPECT_EQ(home_.logLines().back(), "host quit");
}

// On a slow link with video queued, a phone replaced by another still reads why before its
// connection closes: the close waits for what was sent before it.
TEST_F(ProgramNetnsE2E, AReplacedPhoneOnASlowLinkReadsTheReplacedErrorBeforeTheClose) {
    BusyPattern pattern(1280, 720, 60);
    home_.writeSettings({{"rendezvous", false}, {"port", port}, {"bitrateMbps", 20}});
    auto host = startHost();
    auto device = pairPhone(*host);
    ASSERT_FALSE(HasFailure());
    // 4 Mbit/s from the host to the phone; the burst must exceed the link's MTU.
    ASSERT_EQ(commandLine("ip netns exec " + hostNs +
                            " tc qdisc add dev tailscale0 root tbf rate 4mbit burst 16kb latency 400ms 2>&1; echo $?"),
              "0");
    const std::string address = "100.64.0.1:" + std::to_string(port);
    constexpr int rounds = 6;
    int told = 0;
    std::string missed;
    for (int round = 0; round < rounds; ++round) {
        auto first = phone("first", {"connect", address, "--device", device.string(), "--seconds", "30"});
        ASSERT_TRUE(first->waitForOutput("displayInfo", 15s)) << first->output() << first->errors();
        std::this_thread::sleep_for(1500ms);  // video queues up on the slow link
        auto second = phone("second", {"connect", address, "--device", device.string(), "--seconds", "1"});
        EXPECT_NE(first->wait(20s), std::nullopt) << "the replaced phone was not closed";
        auto out = first->output();
        if (out.find("error 3 另一台设备已连接\nconnection ended") != std::string::npos) {
            ++told;
        } else {
            missed += out.substr(out.size() > 300 ? out.size() - 300 : 0) + "\n---\n";
        }
        EXPECT_EQ(second->exitCode(20s), 0) << second->output() << second->errors();
    }
    (void)commandLine("ip netns exec " + hostNs + " tc qdisc del dev tailscale0 root 2>&1");
    EXPECT_EQ(told, rounds) << missed;

    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
}
