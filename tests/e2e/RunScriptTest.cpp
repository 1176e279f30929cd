// The README's run command after its build: with no display set it starts a private X server
// that only holders of its cookie may use, runs the real host on it in the demo's loopback mode,
// passes SIGTERM and the terminal's hang-up on to the host, and stops the X server once the host
// has quit. A port in use is said once and listened on once it is free.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fstream>
#include <regex>

#include "Platform/X11/SharedXDisplay.hpp"
#include "e2e/HostProgram.hpp"
#include "support/Shell.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whether a client whose XAUTHORITY names `cookie` gets in.
bool displayAnswers(const std::string& display, const fs::path& cookie) {
    const char* before = std::getenv("XAUTHORITY");
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XAUTHORITY", cookie.c_str(), 1);
    xcb_connection_t* c = lumetra::connectX(display.c_str());
    bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (saved) ::setenv("XAUTHORITY", saved->c_str(), 1);
    else ::unsetenv("XAUTHORITY");
    return ok;
}

// scripts/run-host in the demo's loopback mode on `port`, without a display; its temporary
// folders in the home's own tmp. `prefix` runs it through another program (setsid).
struct RunHost {
    HostHome home;
    fs::path tmp = home.dir() / "tmp";
    std::string port = std::to_string(freeTcpPort());
    std::unique_ptr<Child> run;
    std::string display;
    fs::path cookie;

    void start(std::vector<std::string> prefix = {}) {
        fs::create_directories(tmp);
        home.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", false}, {"port", std::stoi(port)}});
        prefix.insert(prefix.end(), {std::string(LUMETRA_SOURCE_DIR) + "/scripts/run-host",
                                     std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host",
                                     std::string(LUMETRA_BINARY_DIR) + "/tools/lumetra-phone/lumetra-phone"});
        run = std::make_unique<Child>(prefix,
                                      std::vector<std::pair<std::string, std::string>>{
                                          {"DISPLAY", ""},
                                          {"XAUTHORITY", ""},
                                          {"LUMETRA_DEMO", "1"},
                                          {"LUMETRA_DEMO_DIR", home.dir().string()},
                                          {"LUMETRA_LOG_STDERR", "1"},
                                          {"TMPDIR", tmp.string()}},
                                      home.dir() / "run.out", home.dir() / "run.err");
    }
    // The X server's display and cookie, as the script printed them.
    bool readServer() {
        if (!run->waitForOutput("its access cookie: ", 20s)) return false;
        std::smatch m;
        const auto out = run->output();
        if (!std::regex_search(out, m, std::regex("private X server on (:[0-9]+)\n"))) return false;
        display = m[1];
        if (!std::regex_search(out, m, std::regex("its access cookie: XAUTHORITY=(\\S+)\n"))) return false;
        cookie = m[1].str();
        return true;
    }
    std::string said() const { return run->output() + run->errors(); }
    // The private X server's folders left in tmp.
    size_t serverFolders() const {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(tmp)) n += entry.path().filename().string().starts_with("lumetra-xvfb.");
        return n;
    }
};

}  // namespace

// The private server is the user's alone: a client without its cookie is refused.
TEST(RunScript, SigtermQuitsTheHostAndStopsThePrivateXServerThatOnlyItsCookieOpens) {
    RunHost r;
    ASSERT_TRUE(r.home.ok());
    r.start();
    ASSERT_TRUE(r.run->waitForOutput("connect the test phone", 20s)) << r.said();
    ASSERT_TRUE(r.home.waitForLine("listening on 127.0.0.1:" + r.port)) << r.said();
    ASSERT_TRUE(r.readServer()) << r.said();
    EXPECT_EQ(r.cookie.parent_path().parent_path(), r.tmp);
    struct stat st {};
    ASSERT_EQ(::stat(r.cookie.c_str(), &st), 0) << r.cookie;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(displayAnswers(r.display, r.cookie)) << r.display;
    const auto none = r.home.dir() / "no-cookie";
    std::ofstream{none};
    EXPECT_FALSE(displayAnswers(r.display, none)) << "a client without the cookie got in";

    r.run->signal(SIGTERM);
    EXPECT_EQ(r.run->exitCode(20s), 0) << r.said();
    EXPECT_EQ(r.home.logLines().back(), "host quit");
    EXPECT_TRUE(waitUntil([&] { return !displayAnswers(r.display, r.cookie); }, 10s))
        << "the private X server on " << r.display << " outlived the host";
    EXPECT_EQ(r.serverFolders(), 0u);
}

// The cookie never stands in a program's arguments, which every local user can read in
// /proc/PID/cmdline: an xauth first on PATH records each call's arguments.
TEST(RunScript, ThePrivateXServersCookieIsInNoProgramsArguments) {
    HostHome home;
    ASSERT_TRUE(home.ok());
    const auto bin = home.dir() / "bin";
    const auto calls = home.dir() / "xauth-calls";
    fs::create_directories(bin);
    {
        std::ofstream wrapper(bin / "xauth");
        wrapper << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << calls.string() << "'\nexec /usr/bin/xauth \"$@\"\n";
    }
    fs::permissions(bin / "xauth", fs::perms::owner_all);
    const auto dir = home.dir() / "xserver";
    const std::string script = std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver";
    const auto started = runCommand("PATH='" + bin.string() + "':\"$PATH\" '" + script + "' start xvfb '" + dir.string() +
                                    "' cookie");
    struct Stop {
        std::string command;
        ~Stop() { runCommand(command); }
    } stop{"'" + script + "' stop '" + dir.string() + "'"};
    ASSERT_EQ(started.status, 0) << started.output;
    std::string display = started.output;
    while (!display.empty() && display.back() == '\n') display.pop_back();

    std::smatch m;
    const auto listed = commandOutput("/usr/bin/xauth -f '" + (dir / "Xauthority").string() + "' list");
    ASSERT_TRUE(std::regex_search(listed, m, std::regex("MIT-MAGIC-COOKIE-1\\s+([0-9a-f]{32})"))) << listed;
    const std::string cookie = m[1];
    EXPECT_TRUE(displayAnswers(display, dir / "Xauthority")) << display;
    const auto recorded = readText(calls);
    EXPECT_FALSE(recorded.empty()) << "the wrapper was not called";
    EXPECT_EQ(recorded.find(cookie), std::string::npos) << recorded;
}

// Closing the terminal hangs up the whole process group of the script (the X server has a session
// of its own): it ends as a Ctrl+C does, and leaves neither a server nor its folder.
TEST(RunScript, AHangUpQuitsTheHostAndLeavesNoXServerBehind) {
    RunHost r;
    ASSERT_TRUE(r.home.ok());
    r.start({"setsid"});
    ASSERT_TRUE(r.home.waitForLine("listening on 127.0.0.1:" + r.port, 20s)) << r.said();
    ASSERT_TRUE(r.readServer()) << r.said();
    ASSERT_EQ(::getpgid(r.run->pid()), r.run->pid());
    const auto server = std::stoi(readText(r.cookie.parent_path() / "pid"));
    ASSERT_EQ(::kill(server, 0), 0);

    ::kill(-r.run->pid(), SIGHUP);
    EXPECT_EQ(r.run->exitCode(20s), 0) << r.said();
    EXPECT_EQ(r.home.logLines().back(), "host quit");
    EXPECT_TRUE(waitUntil([&] { return ::kill(server, 0) != 0; }, 10s)) << "the X server " << server << " still runs";
    EXPECT_EQ(r.serverFolders(), 0u);
}

// Another program holds the port: the terminal and the connection log name it once, not at every
// attempt, and the host listens once the port is free.
TEST(RunScript, APortInUseIsSaidOnceAndListenedOnOnceFree) {
    RunHost r;
    ASSERT_TRUE(r.home.ok());
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the script
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(r.port)));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    r.start();
    const std::string address = "127.0.0.1:" + r.port;
    const std::string failed = "listening on " + address + " failed: Address already in use";
    ASSERT_TRUE(r.home.waitForLine(failed, 20s)) << r.said();
    // Attempts at 0.5, 1.5, 3.5 and 7.5 s fail alike.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(r.home.countLines("listening on"), 1u) << readText(r.home.log());
    EXPECT_EQ(occurrences(r.run->output(), "not listening: " + failed + "\n"), 1u) << r.said();
    EXPECT_EQ(occurrences(r.said(), "Address already in use"), 2u) << r.said();  // and the system log's error once
    EXPECT_EQ(occurrences(r.run->errors(), "listener failed: " + address + ": Address already in use"), 1u)
        << r.said();

    ::close(holder);
    EXPECT_TRUE(r.home.waitForLine("listening on " + address + " (no TLS)", 25s)) << r.said();
    EXPECT_TRUE(r.run->waitForOutput("listening on " + address + "\n", 5s)) << r.said();
    r.run->signal(SIGTERM);
    EXPECT_EQ(r.run->exitCode(20s), 0) << r.said();
}

// LUMETRA_DEMO=0 runs the user's own settings on the private X server, also without Tailscale
// (the remote trial of the README).
TEST(RunScript, DemoZeroRunsTheUsersSettingsWithoutTailscale) {
    HostHome home;
    ASSERT_TRUE(home.ok());
    const auto port = std::to_string(freeTcpPort());
    home.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", false}, {"port", std::stoi(port)}});
    auto env = home.environment();
    env.insert(env.end(), {{"DISPLAY", ""}, {"LUMETRA_DEMO", "0"}, {"LUMETRA_TAILSCALE_DIRS", ""}});
    Child run({std::string(LUMETRA_SOURCE_DIR) + "/scripts/run-host",
               std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host",
               std::string(LUMETRA_BINARY_DIR) + "/tools/lumetra-phone/lumetra-phone"},
              env, home.dir() / "run.out", home.dir() / "run.err");
    ASSERT_TRUE(home.waitForLine("listening on 127.0.0.1:" + port, 20s)) << run.output() << run.errors();
    EXPECT_NE(run.output().find("settings: " + (home.config() / "host.json").string()), std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("started a private X server on "), std::string::npos) << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exitCode(20s), 0) << run.output() << run.errors();
    EXPECT_EQ(home.logLines().back(), "host quit");
}
