// The README's remote commands as a user types them, with the real lumetra-host started where no
// X display is set, the real lumetra-rendezvous (without an APNs key) and coturn on 127.0.0.1:
// the host says at start what is missing and which key of its settings it does not know, the
// test phone pairs with a bare --save name in its current folder (the host names it), and the
// session it then asks for is refused with a log line that names the missing display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include "e2e/HostProgram.hpp"
#include "support/FreePort.hpp"
#include "support/TurnServer.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

class HostWithoutDisplayE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(phoneFolder_.ok());
        turn_ = std::make_unique<TurnServer>("127.0.0.1", freeUdpPort());
        ASSERT_TRUE(turn_->ready()) << turn_->log();
        service_ = startRendezvous(home_.dir());
        ASSERT_FALSE(service_.url.empty()) << service_.child->errors();
        home_.writeSettings({{"rendezvousURL", service_.url}, {"stunServer", turnAddress()},
                             {"turnServer", turnAddress()}, {"allowedLoginNames", {"nobody@example.invalid"}},
                             {"prot", 7421}});
        // A settings folder the user made before the host, open to others.
        ::chmod(home_.config().c_str(), 0755);
    }

    std::string turnAddress() const { return "127.0.0.1:" + std::to_string(turn_->port()); }
    // The test phone run in its own current folder, as the README's commands are typed.
    std::unique_ptr<Child> phone(std::vector<std::string> arguments, const std::string& name) {
        return startPhone(home_.dir(), std::move(arguments), {"env", "-C", phoneFolder_.string()}, name);
    }
    bool logHas(const std::string& part) const {
        auto lines = home_.logLines();
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }

    HostHome home_;
    TempDir phoneFolder_{"lumetra-phone-cwd"};
    std::unique_ptr<TurnServer> turn_;
    RendezvousProgram service_;
};

}  // namespace

TEST_F(HostWithoutDisplayE2E, SaysWhatIsMissingPairsIntoTheCurrentFolderAndNamesTheCauseOfTheRefusal) {
    auto host = home_.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}});
    ASSERT_TRUE(host->waitForOutput("pair within 5 minutes with:")) << host->output() << host->errors();
    ASSERT_TRUE(home_.waitForLine("rendezvous: registered with the rendezvous service as ")) << readText(home_.log());

    const std::string cause = "no X display: DISPLAY is not set";
    EXPECT_NE(host->errors().find(cause + ", so no phone can see or operate this computer; run the host in the "
                                          "desktop session (where DISPLAY is set), or through scripts/run"),
              std::string::npos)
        << host->errors();
    EXPECT_EQ(home_.countLines(cause + ", so no phone can see or operate this computer"), 1u) << readText(home_.log());

    // A misspelt key is named, with the key meant, on the terminal and in the log.
    const std::string misspelt = (home_.config() / "host.json").string() +
                                 ": unknown key \"prot\" is ignored; did you mean \"port\"?";
    EXPECT_NE(host->errors().find(misspelt), std::string::npos) << host->errors();
    EXPECT_EQ(home_.countLines(misspelt), 1u) << readText(home_.log());

    // The data folder holds the device key: the host closed it to others.
    EXPECT_EQ(modeOf(home_.config()), 0700u);
    EXPECT_EQ(home_.countLines("made " + home_.config().string() + " private (0700, it was 0755)"), 1u)
        << readText(home_.log());

    std::smatch m;
    const auto out = host->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("pair within 5 minutes with:\\s+(\\S+)"))) << out;
    auto pair = phone({"pair", m[1], "--name", "My phone", "--save", "phone.json"}, "pair");
    ASSERT_EQ(pair->exitCode(30s), 0) << pair->output() << pair->errors();
    EXPECT_TRUE(std::filesystem::is_regular_file(phoneFolder_ / "phone.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(phoneFolder_ / "phone.json.key"));
    // The terminal names the phone that paired.
    EXPECT_TRUE(host->waitForOutput("phone paired: My phone")) << host->output();

    // A used link is refused, and leaves no key without a device file behind.
    auto again = phone({"pair", m[1], "--save", "again.json"}, "again");
    EXPECT_EQ(again->exitCode(30s), 2) << again->output() << again->errors();
    EXPECT_FALSE(std::filesystem::exists(phoneFolder_ / "again.json"));
    EXPECT_FALSE(std::filesystem::exists(phoneFolder_ / "again.json.key"));

    // A script tells online from offline by the exit status.
    auto online = phone({"status", "--device", "phone.json"}, "online");
    EXPECT_EQ(online->exitCode(15s), 0) << online->output() << online->errors();
    EXPECT_NE(online->output().find("online"), std::string::npos) << online->output();

    // The phone is told there is no X display to show; the host's log says why.
    auto connect = phone({"connect", "--device", "phone.json", "--seconds", "2", "--stun", turnAddress(), "--turn",
                          turnAddress()},
                         "connect");
    EXPECT_NE(connect->exitCode(40s), 0);
    const std::string noScreen = "这台电脑上的 Lumetra Host 没有 X 显示可以给你看，请在电脑的 X11 桌面会话里运行它";
    EXPECT_NE(connect->output().find("error 5 " + noScreen), std::string::npos)
        << connect->output() << connect->errors();
    EXPECT_TRUE(home_.waitForLine("connection from 会合服务 closed before hello: " + noScreen + " (" + cause + ")"))
        << readText(home_.log());

    // A service without an APNs key says why it forwards nothing, and the host shows it.
    EXPECT_TRUE(waitUntil([&] { return logHas("push relay answered HTTP 503: this service forwards no pushes"); }, 10s))
        << readText(home_.log());

    // Without Tailscale the listener is re-checked with every new pairing key; the terminal
    // says it once.
    EXPECT_EQ(occurrences(host->output(), "not listening"), 1u) << host->output();

    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
    std::unique_ptr<Child> offline;
    EXPECT_TRUE(waitUntil([&] {
        offline = phone({"status", "--device", "phone.json"}, "offline");
        return offline->exitCode(15s) == 1;
    }, 20s, 500ms)) << offline->output() << offline->errors();
    EXPECT_NE(offline->output().find("offline"), std::string::npos) << offline->output();
}

// Without Tailscale and with a rendezvous service out of reach, the checks and the attempts go on
// (every 5 s; after 1, 2, 4 s); the terminal and the connection log say each state once, and why.
TEST(HostWithoutDisplayStates, AWaitingStateIsSaidOnceWithItsCause) {
    HostHome home;
    ASSERT_TRUE(home.ok());
    RefusingTcpPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string service = "127.0.0.1:" + std::to_string(refusing.port());
    home.writeSettings({{"rendezvousURL", "http://" + service}});
    auto host = home.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}});
    ASSERT_TRUE(host->waitForOutput("rendezvous not registered", 10s)) << host->output() << host->errors();
    std::this_thread::sleep_for(11s);  // two more checks, three more attempts

    const std::string refused = "cannot connect to " + service + ": Connection refused";
    EXPECT_EQ(home.countLines("no Tailscale address; waiting for Tailscale"), 1u) << readText(home.log());
    EXPECT_EQ(home.countLines("rendezvous: " + refused), 1u) << readText(home.log());
    const auto out = host->output();
    EXPECT_EQ(occurrences(out, "not listening: no Tailscale address; waiting for Tailscale\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "rendezvous not registered: " + refused + "\n"), 1u) << out;
    std::istringstream lines(out + host->errors());
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.empty() || seen.insert(line).second) << "said again: " << line;
    }
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
}
