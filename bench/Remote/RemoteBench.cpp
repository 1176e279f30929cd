// A remote session measured with the real programs: a private Xvfb at 1920x1080 with content
// that moves every frame, lumetra-host (60 fps cap) registered with lumetra-rendezvous, coturn
// for STUN and TURN, and the test phone paired through the service. For a direct and a relayed
// path it prints the time from the phone's connect to the path and to the first key frame, the
// capture-to-phone latency, the frame rate, and with a relay cut mid-session the gap the phone
// saw. Prints figures only.
//
//   remote_bench [--seconds N]   (default 60 s per run)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TempDir.hpp"
#include "support/TurnServer.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono;

namespace {

bool waitFor(const std::function<bool()>& done, seconds limit) {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end; std::this_thread::sleep_for(50ms))
        if (done()) return true;
    return false;
}

double number(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stod(m[1]) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int runSeconds = 60;
    if (argc == 3 && std::string(argv[1]) == "--seconds") runSeconds = std::stoi(argv[2]);
    TempDir folder("lumetra-remote-bench");
    const auto& dir = folder.path();
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("LUMETRA_TAILSCALE_DIRS", "", 1);
    std::string script = std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver";
    std::string display = commandLine(script + " start xvfb '" + dir.string() + "'");
    if (display.empty() || display[0] != ':') return std::fprintf(stderr, "could not start Xvfb\n"), 1;
    ::setenv("DISPLAY", display.c_str(), 1);
    struct StopServer {
        std::string command;
        ~StopServer() { [[maybe_unused]] int rc = std::system(command.c_str()); }
    } stopServer{script + " stop '" + dir.string() + "'"};
    if (!setScreenMode(1920, 1080)) return std::fprintf(stderr, "could not set 1920x1080\n"), 1;
    BusyPattern painter(1920, 1080, 60);

    TurnServer turn("127.0.0.1", freeUdpPort());
    if (!turn.ready()) return std::fprintf(stderr, "coturn did not start\n"), 1;
    std::ofstream(dir / "secret") << TurnServer::secret << "\n";
    std::filesystem::permissions(dir / "secret", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string server = "127.0.0.1:" + std::to_string(turn.port());
    ChildProcess service({LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--listen", "127.0.0.1:0", "--log",
                          (dir / "service.log").string(), "--turn-secret-file", (dir / "secret").string(),
                          "--turn-realm", "lumetra.test", "--turn-host", server},
                         (dir / "service.out").string());
    if (!waitFor([&] { return test::readText(dir / "service.log").find("listening on 127.0.0.1:") != std::string::npos; }, 10s))
        return std::fprintf(stderr, "the service did not start\n"), 1;
    auto log = test::readText(dir / "service.log");
    auto at = log.find("listening on 127.0.0.1:") + std::string("listening on 127.0.0.1:").size();
    std::string url = "http://127.0.0.1:" + log.substr(at, log.find(' ', at) - at);
    std::filesystem::create_directories(dir / "config" / "Lumetra");
    std::ofstream(dir / "config" / "Lumetra" / "host.json")
        << "{\"rendezvousURL\": \"" << url << "\", \"stunServer\": \"" << server << "\", \"turnServer\": \"" << server
        << "\", \"maxFrameRate\": 60}";

    std::string phone = LUMETRA_BINARY_DIR "/tools/lumetra-phone/lumetra-phone";
    std::string device = (dir / "phone.json").string();
    std::printf("remote bench: 1920x1080 busy content, 60 fps cap, %d s per run, loopback through the service\n",
                runSeconds);
    struct Run {
        const char* name;
        const char* hostEnv;
        const char* phoneEnv;
    } runs[] = {{"direct", "", ""},
                {"relayed", "LUMETRA_FORCE_TURN", "LUMETRA_FORCE_TURN=1 "},
                {"relay cut at 10 s", "LUMETRA_FORCE_TURN+BREAK", "LUMETRA_FORCE_TURN=1 "}};
    bool paired = false;
    for (const auto& run : runs) {
        std::string env = run.hostEnv;
        if (env.empty()) ::unsetenv("LUMETRA_FORCE_TURN"); else ::setenv("LUMETRA_FORCE_TURN", "1", 1);
        if (env.find("BREAK") != std::string::npos) ::setenv("LUMETRA_TEST_BREAK_AFTER", "10", 1);
        else ::unsetenv("LUMETRA_TEST_BREAK_AFTER");
        auto hostOut = dir / (std::string("host-") + std::to_string(&run - runs) + ".out");
        ChildProcess host({LUMETRA_BINARY_DIR "/LumetraHost/lumetra-host"}, hostOut.string());
        auto connectionLog = dir / "state" / "Lumetra" / "connections.log";
        size_t before = 0;
        for (size_t p = 0; (p = test::readText(connectionLog).find("registered with the rendezvous", p)) != std::string::npos; ++p)
            ++before;
        waitFor([&] {
            size_t n = 0;
            for (size_t p = 0; (p = test::readText(connectionLog).find("registered with the rendezvous", p)) != std::string::npos; ++p)
                ++n;
            return n > before;
        }, 15s);
        if (!paired) {
            waitFor([&] { return test::readText(hostOut).find("pair within 5 minutes with:") != std::string::npos; }, 10s);
            std::smatch m;
            auto out = test::readText(hostOut);
            if (!std::regex_search(out, m, std::regex("with:\\s+(\\S+)"))) return std::fprintf(stderr, "no link\n"), 1;
            commandLine(phone + " pair '" + std::string(m[1]) + "' --save " + device);
            paired = true;
        }
        auto file = dir / "run.h264";
        auto out = commandLine(std::string(run.phoneEnv) + phone + " connect --device " + device + " --stun " + server +
                                 " --turn " + server + " --viewport 1920 1080 1 --seconds " + std::to_string(runSeconds) +
                                 " --record " + file.string() + " 2>&1");
        double pathMs = number(out, "after (\\d+) ms");
        double keyMs = number(out, "first keyframe after ([0-9.]+) ms");
        double frames = number(out, "frames (\\d+) keyframes");
        std::smatch m;
        std::regex_search(out, m, std::regex("path (\\S+)"));
        std::printf("  %-18s path %-12s connect->path %.0f ms, connect->first key frame %.0f ms (aim %s)\n", run.name,
                    m.size() > 1 ? std::string(m[1]).c_str() : "?", pathMs, pathMs + keyMs,
                    env.empty() ? "<= 1000" : "<= 2500");
        std::printf("  %-18s latency p50 %.1f ms p99 %.1f ms, %.1f fps over %d s (aim >= 58)\n", "",
                    number(out, "latency p50 ([0-9.]+) ms"), number(out, "p99 ([0-9.]+) ms"), frames / runSeconds,
                    runSeconds);
        if (env.find("BREAK") != std::string::npos) {
            auto lines = test::readText(connectionLog);
            std::printf("  %-18s host log: %s\n", "",
                        lines.find("path switched to") != std::string::npos ? "switched routes" : "no switch seen");
        }
        host.stop();
    }
    return 0;
}
