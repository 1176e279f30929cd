// The real lumetra-host on a settings folder that is read-only or full, and on a state folder
// that is full: each a real tmpfs in a mount namespace of the host's own (`unshare -m`; root is
// not stopped by a folder's mode). The terminal says what could not be written, why, and what
// that takes away; a standing failure is said once, and its end once.
#include <gtest/gtest.h>

#include "e2e/HostProgram.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

// Runs the program after `script` in a mount namespace of its own (the pid stays the program's).
std::vector<std::string> inOwnMounts(const std::string& script) {
    return {"unshare", "-m", "sh", "-ec", script + "\nexec \"$@\"", "sh"};
}
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
// A tmpfs of `kilobytes` over `folder`; then filled to the last block.
std::string tmpfs(const std::filesystem::path& folder, int kilobytes) {
    return "mkdir -p " + quoted(folder) + "; mount -t tmpfs -o size=" + std::to_string(kilobytes) + "k,mode=0700 tmpfs " +
           quoted(folder);
}
std::string fill(const std::filesystem::path& folder) {
    return "dd if=/dev/zero of=" + quoted(folder / "filler") + " bs=4096 2>/dev/null || true";
}

TEST(SettingsFolderFaults, TheTerminalSaysThatThisComputersKeyCannotBeMadeWhyAndWhatItTakesAway) {
    RefusingTcpPort refusing;
    ASSERT_NE(refusing.port(), 0);
    struct Case {
        const char* name;
        std::string (*mount)(const HostHome&);
        const char* why;
    };
    // host.json is put back on the tmpfs before it is closed.
    const Case cases[] = {
        {"read-only",
         [](const HostHome& h) {
             return tmpfs(h.config(), 1024) + "; cp " + quoted(h.dir() / "host.json") + " " + quoted(h.config()) +
                    "; mount -o remount,ro " + quoted(h.config());
         },
         "Read-only file system"},
        {"full",
         [](const HostHome& h) {
             return tmpfs(h.config(), 64) + "; cp " + quoted(h.dir() / "host.json") + " " + quoted(h.config()) + "; " +
                    fill(h.config());
         },
         "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHome home;
        ASSERT_TRUE(home.ok());
        home.writeSettings({{"rendezvousURL", "http://127.0.0.1:" + std::to_string(refusing.port())}});
        std::filesystem::copy_file(home.config() / "host.json", home.dir() / "host.json");
        auto host = home.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""},
                                    {"XDG_RUNTIME_DIR", (home.dir() / "run").string()}},
                                   inOwnMounts(c.mount(home)));
        const std::string said = "cannot load or create this computer's key: cannot write " +
                                 (home.config() / "host-identity.json").string() + ": " + c.why +
                                 "; without it the rendezvous service cannot reach this computer, so there are no "
                                 "remote sessions and no pairing through the service's link (make the settings folder "
                                 "writable or free space, then start the host again)\n";
        EXPECT_TRUE(host->waitForOutput(said)) << host->output() << host->errors();
        EXPECT_TRUE(home.waitForLine("rendezvous: cannot load or create this computer's key: ")) << readText(home.log());
        EXPECT_EQ(occurrences(host->output(), "this computer's key"), 1u) << host->output();
        host->signal(SIGTERM);
        EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
    }
}

// Lines the host writes while the state folder is full are lost; its terminal says so once, with
// why, and once that they land again after space was freed (a phone's attempt writes the next).
TEST(StateFolderFull, TheTerminalSaysOnceThatTheConnectionLogCannotBeWrittenAndOnceThatItIsAgain) {
    HostHome home;
    ASSERT_TRUE(home.ok());
    const auto port = freeTcpPort();
    home.writeSettings({{"rendezvous", false}, {"allowLoopbackForTesting", true}, {"port", port}});
    auto host = home.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""},
                                {"XDG_RUNTIME_DIR", (home.dir() / "run").string()}},
                               inOwnMounts(tmpfs(home.state(), 16) + "; " + fill(home.state())));
    const std::string cannot = "cannot write the connection log " + home.log().string() +
                               ": No space left on device; its lines are lost until it can be written again\n";
    const std::string again = "the connection log " + home.log().string() + " is written again\n";
    ASSERT_TRUE(host->waitForOutput("listening on 127.0.0.1:" + std::to_string(port))) << host->output() << host->errors();
    EXPECT_TRUE(waitUntil([&] { return host->errors().find(cannot) != std::string::npos; }, 10s)) << host->errors();
    // The host's own view of its folders.
    const auto inHost = std::filesystem::path("/proc") / std::to_string(host->pid()) / "root";
    const auto logThere = inHost / home.log().relative_path();
    EXPECT_EQ(std::filesystem::file_size(logThere), 0u);

    auto attempt = [&](const std::string& name) {
        auto phone = startPhone(home.dir(), {"connect", "127.0.0.1:" + std::to_string(port), "--plain", "--seconds", "1"},
                                {}, name);
        (void)phone->exitCode(20s);
    };
    attempt("while-full");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(std::filesystem::file_size(logThere), 0u);
    EXPECT_EQ(occurrences(host->errors(), cannot), 1u) << host->errors();
    EXPECT_EQ(occurrences(host->errors(), again), 0u) << host->errors();

    std::filesystem::remove(inHost / (home.state() / "filler").relative_path());
    attempt("after");
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::file_size(logThere) > 0; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return host->errors().find(again) != std::string::npos; }, 10s)) << host->errors();
    EXPECT_EQ(occurrences(host->errors(), cannot), 1u) << host->errors();
    host->signal(SIGTERM);
    EXPECT_EQ(host->exitCode(10s), 0) << host->errors();
    EXPECT_EQ(occurrences(host->errors(), again), 1u) << host->errors();
}

}  // namespace
