// The Live Activity service with the real agent monitor over fixture Claude Code sessions, the
// real HTTPS client and the Node stand-ins of the push service and the relay on 127.0.0.1.
// Prints how long a phase change takes to reach the stand-in and the service's steady-state CPU
// and memory with four phones on two lanes. Asserts nothing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>

#include <nlohmann/json.hpp>

#include "LumetraHost/Agents/AgentMonitor.hpp"
#include "LumetraHost/LiveActivity/AgentMonitorDeck.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Push/PushRelay.hpp"
#include "support/FixtureAgents.hpp"
#include "support/PushStandIn.hpp"
#include "support/TempDir.hpp"
#include "bench/support/ProcessStats.hpp"

using namespace lumetra;
using bench::cpuSeconds;
using bench::statusKiB;
using namespace lumetra::test;
using json = nlohmann::json;

namespace {



double nowMillis() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
    TempDir dir("lmpush-bench");
    auto certs = TestCertificates::make(dir.path(), {"localhost"});
    auto key = TeamKey::make(dir.path(), "BENCHKEY01");
    if (!certs.ok || !key.ok) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    PushStandIn apns(dir / "apns", certs, key, {"BENCHTEAM", "BENCHKEY01", "com.orbelvane.lumetra.client"});
    PushStandIn relay(dir / "relay", certs, key, {"BENCHTEAM", "BENCHKEY01", "com.orbelvane.lumetra.client", true});
    if (!apns.port() || !relay.port()) {
        std::fprintf(stderr, "stand-ins did not start\n");
        return 1;
    }
    auto data = dir / "data";
    std::filesystem::create_directories(data);
    std::filesystem::copy_file(key.p8, data / key.p8.filename());
    FixtureAgents sessions(dir / "agents");
    sessions.session(1, "busy");
    sessions.session(2, "busy");

    AgentMonitor::Settings settings;
    settings.claudeRoot = dir / "agents" / "claude";
    settings.codexRoot = dir / "agents" / "codex";
    settings.claudeUsage = ClaudeUsage::defaultSettings(dir / "agents" / "claude");
    settings.claudeUsage.secretTool = "/nonexistent";
    settings.claudeUsage.findClaude = [] { return std::optional<std::filesystem::path>(); };
    settings.claudeUsage.endpoint = "https://usage.example.invalid/";
    settings.codexUsage.findCodex = [] { return std::optional<std::filesystem::path>(); };

    LiveActivityService::Dependencies d;
    d.dataFolder = data;
    d.macName = "Bench";
    d.monitor = std::make_shared<AgentMonitorDeck>(std::make_unique<AgentMonitor>(settings));
    d.log = [](const std::string&) {};
    d.http = makePushHttpClient({certs.ca});
    auto port = static_cast<std::uint16_t>(apns.port());
    d.endpoints = [port](bool) { return APNsEndpoints{"127.0.0.1", port, "127.0.0.1", port}; };
    d.loadIdentity = [&] { return PushRelay::loadIdentity(data / "host-identity.json", "Bench"); };
    auto service = LiveActivityService::create(std::move(d));

    HostConfig::LiveActivity config;
    config.apnsTeamID = "BENCHTEAM";
    config.pollSeconds = 1;
    service->start(config, boost::urls::url("https://127.0.0.1:" + std::to_string(relay.port())));
    // Four phones, two per lane; all show the activity, so both lanes run at once.
    service->queue().async([&] {
        service->setPhone("phone-1", PushEnvironment::sandbox, "aa01aa01aa01aa01", true, false);
        service->setPhone("phone-2", PushEnvironment::sandbox, "aa02aa02aa02aa02", true, false);
        service->setPhone("phone-3", PushEnvironment::production, "bb03bb03bb03bb03", true, false);
        service->setPhone("phone-4", PushEnvironment::production, "bb04bb04bb04bb04", true, false);
    });
    auto broadcasts = [](const PushStandIn& s) { return s.requestsTo("/4/broadcasts/"); };
    waitUntil([&] { return !broadcasts(apns).empty() && !broadcasts(relay).empty(); }, std::chrono::seconds(20));
    if (broadcasts(apns).empty() || broadcasts(relay).empty()) {
        std::fprintf(stderr, "the lanes did not start\n%s%s", apns.log().c_str(), relay.log().c_str());
        return 1;
    }

    // Phase change to push: the time the stand-in recorded minus the time the file changed.
    std::vector<double> latencies;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300 + 97 * (i % 7)));
        size_t before = broadcasts(apns).size();
        double changed = nowMillis();
        sessions.session(1, i % 2 == 0 ? "waiting" : "busy");
        if (!waitUntil([&] { return broadcasts(apns).size() > before; }, std::chrono::seconds(5), std::chrono::milliseconds(5))) continue;
        latencies.push_back(broadcasts(apns)[before]["at"].get<double>() - changed);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        double mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / static_cast<double>(latencies.size());
        std::printf("phase change to push (poll 1 s, %zu changes): median %.0f ms, mean %.0f ms, max %.0f ms\n",
                    latencies.size(), latencies[latencies.size() / 2], mean, latencies.back());
    }

    // Steady state: four phones, two active lanes, the default 2 s poll would be slower; this
    // runs at 1 s with one phase change every 5 s.
    double cpu0 = cpuSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    size_t requests0 = apns.requests().size() + relay.requests().size();
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        sessions.session(2, i % 2 == 0 ? "waiting" : "busy");
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double cpu = cpuSeconds() - cpu0;
    size_t requests = apns.requests().size() + relay.requests().size() - requests0;
    std::printf("steady state, 4 phones on 2 lanes, %.0f s: CPU %.2f %% of one core, RSS %ld KiB, %zu pushes\n", wall,
                100.0 * cpu / wall, statusKiB(::getpid(), "VmRSS"), requests);
    auto status = service->status();
    std::printf("status: %s\n", status.summary.c_str());
    return 0;
}
