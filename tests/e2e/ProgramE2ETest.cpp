// The real lumetra-host program in its loopback test mode on the fixture's Xvfb, with the real
// test phone as peer: what the phone records decodes, SIGTERM ends the run cleanly, and a
// SIGKILL during a session with the privacy screen on leaves nothing behind once the host
// starts again. The tests share the X server's screen and gamma, so they run one at a time.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/HostProgram.hpp"
#include "support/GammaRamps.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TestDisplay.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

constexpr int screenW = 1280, screenH = 720;

// Display snapshots the host left in its state folder.
std::vector<std::string> snapshotFiles(const std::filesystem::path& state) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (auto& e : std::filesystem::directory_iterator(state, ignored)) {
        if (e.path().filename().string().starts_with("display-")) out.push_back(e.path().filename().string());
    }
    return out;
}

class ProgramE2E : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = useTestDisplay("xvfb_program");
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(screenW, screenH));
        ASSERT_EQ(std::system("xrandr --output screen --gamma 1:1:1"), 0);
        port_ = freeTcpPort();
        home_.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", false}, {"port", port_}});
    }

    // The host, listening on the loopback address; no Tailscale tool is found. Its system log
    // goes to stderr as where no journal runs, whether this machine has one or not.
    std::unique_ptr<Child> startHost(const std::string& name = "host") {
        auto host = home_.startHost({{"DISPLAY", display_}, {"LUMETRA_TAILSCALE_DIRS", ""}, {"LUMETRA_LOG_STDERR", "1"}},
                                    {}, name);
        EXPECT_TRUE(host->waitForOutput("listening on 127.0.0.1:" + std::to_string(port_)))
            << host->output() << host->errors();
        return host;
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    std::string display_;
    HostHome home_;
    uint16_t port_ = 0;
};

}  // namespace

TEST_F(ProgramE2E, LoopbackSessionRecordsAPlayableStreamAndSigtermQuitsCleanly) {
    BusyPattern pattern(screenW, screenH, 30);
    auto host = startHost();
    auto file = home_.dir() / "loopback.h264";
    auto phone = startPhone(home_.dir(), {"connect", target(), "--plain", "--seconds", "3", "--record", file.string()});
    ASSERT_EQ(phone->exitCode(15s), 0) << phone->output() << phone->errors();
    auto out = phone->output();
    EXPECT_NE(out.find("helloAck version 5"), std::string::npos) << out;

    EXPECT_TRUE(recordingDecodesAtAnnouncedSize(file, out));

    ASSERT_TRUE(home_.waitForLine("session ended after "));
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
    auto lines = home_.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "host quit");
    EXPECT_EQ(home_.countLines("session started: 本机（测试模式） (127.0.0.1)"), 1u);
    EXPECT_EQ(home_.countLines("session ended after 0m"), 1u);
    EXPECT_EQ(home_.countLines("previous run ended unexpectedly"), 0u);

    // The terminal, both streams, shows each event once.
    const std::string terminal = host->output() + host->errors();
    for (const std::string event : {"listening on 127.0.0.1:", "session started: ", "session ended: "})
        EXPECT_EQ(occurrences(terminal, event), 1u) << event << " in\n" << terminal;
}

// Quitting with a phone connected tears the session down while the process exits.
TEST_F(ProgramE2E, SigtermDuringASessionQuitsCleanly) {
    auto host = startHost();
    auto phone = startPhone(home_.dir(), {"connect", target(), "--plain", "--seconds", "20"});
    ASSERT_TRUE(home_.waitForLine("session started: ")) << phone->output() << phone->errors();
    ASSERT_TRUE(phone->waitForOutput("videoFormat")) << phone->output();
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
    EXPECT_EQ(home_.logLines().back(), "host quit");
    EXPECT_NE(phone->exitCode(10s), -1) << "the phone did not notice the host go";
}

TEST_F(ProgramE2E, AKilledHostsPrivacyScreenIsUndoneAtTheNextStart) {
    auto before = gammaRamps();
    ASSERT_FALSE(before.empty()) << "the test server has no gamma ramps";
    ASSERT_FALSE(allDark(before));

    auto host = startHost();
    auto phone = startPhone(home_.dir(), {"connect", target(), "--plain", "--options", "privacy", "--seconds", "20"});
    ASSERT_TRUE(home_.waitForLine("privacy screen on")) << phone->output() << phone->errors();
    ASSERT_TRUE(waitUntil([] { return allDark(gammaRamps()); }, 5s));
    EXPECT_FALSE(snapshotFiles(home_.state()).empty());

    host->signal(SIGKILL);
    ASSERT_TRUE(host->wait(5s));
    EXPECT_NE(phone->exitCode(10s), -1) << "the phone did not notice the host go";
    auto lastEntry = readText(home_.log());
    lastEntry.pop_back();  // the line break
    lastEntry = lastEntry.substr(lastEntry.rfind('\n') + 1);
    EXPECT_TRUE(allDark(gammaRamps()));  // what the X server keeps after a crash

    auto again = startHost("host-again");
    EXPECT_EQ(gammaRamps(), before);
    EXPECT_EQ(snapshotFiles(home_.state()), std::vector<std::string>{});
    EXPECT_TRUE(home_.waitForLine("previous run ended unexpectedly (last entry: " + lastEntry + ")"))
        << readText(home_.log());
    EXPECT_EQ(home_.countLines("previous run ended unexpectedly"), 1u);
    again->signal(SIGTERM);
    EXPECT_EQ(again->exitCode(10s), 0);
    EXPECT_EQ(home_.logLines().back(), "host quit");
}

// A session that asked for the lock at its end: at quit the lock comes first and "host quit"
// stays the last line, so the next start sees a clean quit.
TEST_F(ProgramE2E, QuitLocksFirstAndEndsTheLogWithHostQuit) {
    auto host = startHost();
    auto phone = startPhone(home_.dir(), {"connect", target(), "--plain", "--options", "lock", "--seconds", "20"});
    ASSERT_TRUE(home_.waitForLine("session started: ")) << phone->output() << phone->errors();
    ASSERT_TRUE(phone->waitForOutput("videoFormat")) << phone->output();
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(15s), 0) << host->errors();
    auto lines = home_.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "host quit") << readText(home_.log());
    EXPECT_EQ(home_.countLines("locked the screen") + home_.countLines("could not lock the screen"), 1u) << readText(home_.log());

    auto again = startHost("again");
    again->signal(SIGTERM);
    EXPECT_EQ(again->exitCode(15s), 0) << again->errors();
    EXPECT_EQ(home_.countLines("previous run ended unexpectedly"), 0u) << readText(home_.log());
}

namespace {

// Resident memory of a process, in bytes; 0 when unknown.
std::int64_t residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

}  // namespace

// Hundreds of silent connections take nothing from the desktop and keep no phone out: other X
// programs still start, and a phone that comes after them gets its session and video.
TEST_F(ProgramE2E, SilentConnectionsLeaveTheDesktopAndThePhoneTheirPlace) {
    auto host = startHost();
    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        silent.push_back(fd);
    }
    ASSERT_TRUE(home_.waitForLine("connection from 127.0.0.1 closed before hello: too many connections waiting for hello"));
    EXPECT_NE(test::commandLine("xdpyinfo 2>&1").find("number of screens"), std::string::npos)
        << "the X server took no more clients";
    // The host is still closing the silent connections it turned away, and under the sanitizers
    // that can hold the first frame past two seconds: the phone stays long enough to see video.
    auto phone = startPhone(home_.dir(), {"connect", target(), "--plain", "--seconds", "5"});
    EXPECT_EQ(phone->exitCode(20s), 0) << phone->output() << phone->errors();
    EXPECT_NE(phone->output().find("helloAck version 5"), std::string::npos) << phone->output();
    EXPECT_NE(phone->output().find("videoFormat"), std::string::npos) << phone->output();
    for (int fd : silent) ::close(fd);
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
}

// A peer that says hello and keeps pinging but never reads: the host's queue stays bounded, and
// once it stays full the session ends with a logged reason.
TEST_F(ProgramE2E, APeerThatNeverReadsIsEndedAndTheHostStaysSmall) {
    BusyPattern pattern(screenW, screenH, 60);
    auto host = startHost();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto write = [&](const Message& m) {
        auto frame = framed(m).value();
        return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    };
    auto hello = LoopbackPhone::hello({1280, 720, 2});
    hello.clientName = "never reads";
    ASSERT_TRUE(write(hello));
    ASSERT_TRUE(home_.waitForLine("session started: "));
    const auto before = residentBytes(host->pid());
    std::int64_t peak = before;
    bool ended = false;
    for (int i = 0; i < 40 && !ended; ++i) {
        std::this_thread::sleep_for(500ms);
        (void)write(msg::Ping{std::uint32_t(i), 1});
        peak = std::max(peak, residentBytes(host->pid()));
        ended = home_.countLines("session ended after ") > 0;
    }
    ::close(fd);
    EXPECT_TRUE(ended) << "the session still runs after 20 s";
    auto lines = home_.logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
        return l.starts_with("session ended after ") && l.ends_with(": the phone stopped reading: video queue full for 5 seconds");
    })) << readText(home_.log());
#ifndef LUMETRA_SANITIZED  // ASan keeps freed memory in quarantine: its RSS says nothing here
    EXPECT_LT(peak - before, 64 << 20) << "from " << before << " to " << peak;
#endif
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
}
