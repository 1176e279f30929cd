// Figures of the path layer, printed, never asserted: time from establish() to a chosen path
// (direct and relayed on loopback, and as root across the simulated NATs), failover time from
// the cut of the relay in use to the first datagram on the new route, and datagram throughput
// with this process's CPU per MB through the proxies, direct and through coturn.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "PathHarness.hpp"
#include "PathTestSupport.hpp"
#include "support/Shell.hpp"
#include "support/TurnServer.hpp"
#include "bench/support/ProcessStats.hpp"

using namespace lumetra;
using bench::cpuSeconds;
using bench::statusKiB;
using namespace lumetra::test;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string prefix = "lmpathb-" + std::to_string(::getpid());
const std::string script = std::string(LUMETRA_SOURCE_DIR) + "/scripts/path-nat-namespaces";
const std::string homeA = prefix + "-homeA", homeB = prefix + "-homeB", inet = prefix + "-inet";

bool nat(const std::string& args) {
    return runCommand(script + " " + args + " >/dev/null 2>&1").status == 0;
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


void printSpread(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%-44s no result\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%-44s median %7.1f ms  (min %.1f, max %.1f, n=%zu)\n", what, values[values.size() / 2], values.front(),
                values.back(), values.size());
}

struct Network {
    std::string hostNs, phoneNs;  // empty: this process's namespace
    std::string server;
    std::uint16_t port;
};

PathSetup::Settings settingsFor(const Network& n, bool forceTurn, std::optional<double> breakAfter = std::nullopt) {
    PathSetup::Settings s;
    s.stunHost = s.turnHost = n.server;
    s.stunPort = n.port;
    s.turnPorts = {n.port};
    s.forceTurn = forceTurn;
    s.testBreakAfter = breakAfter;
    return s;
}

// A connected pair with its QUIC stand-ins; the phone's app socket lives beside the phone's proxy.
struct Pair {
    std::unique_ptr<PathSide> host, phone;
    std::unique_ptr<Endpoint> hostQuic, phoneApp;
    SteadyClock::time_point started;

    Pair(const Network& n, PathSetup::Settings hostSettings, PathSetup::Settings phoneSettings) {
        auto make = [&](const std::string& name, const std::string& ns, const PathSetup::Settings& s) {
            auto path = inNamespace(ns, [&] { return *PathSetup::create(s); });
            auto side = std::make_unique<PathSide>(name, path);
            side->gather([](const Candidate& c) { return c.type == "srflx"; });
            if (!ns.empty()) {
                auto port = path->proxy()->network()->localAddress().port;
                auto hosts = inNamespace(ns, [port] { return hostCandidates(port); });
                side->candidates.insert(side->candidates.begin(), hosts.begin(), hosts.end());
            }
            return side;
        };
        host = make("host", n.hostNs, hostSettings);
        phone = make("phone", n.phoneNs, phoneSettings);
        hostQuic = inNamespace(n.hostNs, [] { return std::make_unique<Endpoint>(); });
        phoneApp = inNamespace(n.phoneNs, [] { return std::make_unique<Endpoint>(); });
        host->onQueue([&] { host->path->proxy()->quicEndpoint = hostQuic->address(); });
        phone->onQueue([&] { phone->path->proxy()->quicEndpoint = phoneApp->address(); });
        started = SteadyClock::now();
        host->establish(*phone, TurnServer::credentials("host"));
        phone->establish(*host, TurnServer::credentials("phone"));
    }
};

std::optional<double> timedEstablish(const Network& n, bool forceTurn, const std::string& label) {
    Pair pair(n, settingsFor(n, forceTurn), settingsFor(n, forceTurn));
    auto start = pair.started;
    if (pair.host->future.wait_for(30s) != std::future_status::ready) return std::nullopt;
    auto took = ms(SteadyClock::now() - start);
    if (pair.host->outcome() != label) return std::nullopt;
    return took;
}

void establishFigures(const char* what, const Network& n, bool forceTurn, const std::string& label, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        if (auto t = timedEstablish(n, forceTurn, label)) times.push_back(*t);
    printSpread(what, times);
}

// From the test switch cutting the relay in use to the first datagram through the backup.
void failoverFigures(const Network& n, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        Pair pair(n, settingsFor(n, true, 2.0), settingsFor(n, true));
        if (pair.host->outcome() != "TURN 中转") continue;
        std::atomic<bool> stop{false};
        auto local = pair.host->path->proxy()->local()->localAddress();
        std::thread stream([&] {
            while (!stop) {
                pair.hostQuic->send(asBytes("tick"), local);
                std::this_thread::sleep_for(1ms);
            }
        });
        bool wasCut = waitUntil([&] { return pair.host->hasLog("test: dropping everything sent through "); }, 10s, 1ms);
        auto cut = SteadyClock::now();
        // Datagrams sent before the cut may still be on their way; count from a moment later.
        std::this_thread::sleep_for(20ms);
        auto before = pair.phoneApp->count();
        bool moved = wasCut && pair.phoneApp->waitFor(before + 1, 5s);
        auto arrived = SteadyClock::now();
        stop = true;
        stream.join();
        if (moved) times.push_back(ms(arrived - cut));
    }
    printSpread("failover: cut to first datagram on turn2", times);
}

// 1350-byte datagrams from the phone's app to the host's QUIC endpoint, with a bounded window.
void throughputFigures(const char* what, const Network& n, bool overRelay) {
    Pair pair(n, settingsFor(n, overRelay), settingsFor(n, overRelay));
    if (!pair.host->future.get() || !pair.phone->future.get()) {
        std::printf("%-44s no path\n", what);
        return;
    }
    auto local = pair.phone->path->proxy()->local()->localAddress();
    Bytes datagram(1350, 0x42);
    constexpr int total = 40000;
    constexpr int window = 256;
    auto cpu0 = cpuSeconds();
    auto t0 = SteadyClock::now();
    int sent = 0;
    auto base = pair.hostQuic->count();
    while (sent < total) {
        auto got = static_cast<int>(pair.hostQuic->count() - base);
        if (sent - got < window) {
            pair.phoneApp->send(datagram, local);
            ++sent;
        } else {
            std::this_thread::yield();
            if (ms(SteadyClock::now() - t0) > 30000) break;
        }
    }
    pair.hostQuic->waitFor(base + sent, 2s);
    auto elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    auto cpu = cpuSeconds() - cpu0;
    auto delivered = static_cast<double>(pair.hostQuic->count() - base);
    double megabytes = delivered * 1350 / 1e6;
    std::printf("%-44s %7.0f Mbit/s  %6.2f ms CPU per MB  (%.0f of %d delivered)\n", what, megabytes * 8 / elapsed,
                cpu * 1000 / std::max(megabytes, 1e-9), delivered, sent);
}

}  // namespace

int main() {
    bool root = ::geteuid() == 0;
    bool nats = root && nat("up " + prefix);
    // As root everything runs inside the test namespaces, so nothing leaves this machine.
    if (nats && !enterNamespace(homeA)) nats = false;

    std::unique_ptr<TurnServer> loopbackServer;
    if (nats) {
        loopbackServer = std::make_unique<TurnServer>("127.0.0.1", 3478, homeA);
    } else {
        loopbackServer = std::make_unique<TurnServer>("127.0.0.1", freeUdpPort());
    }
    Network loopbackNet{"", "", "127.0.0.1", loopbackServer->port()};
    std::printf("path bench (%s)\n", nats ? "loopback in a namespace, and simulated NATs" : "loopback only; run as root for the NATs");
    if (!loopbackServer->ready()) std::printf("turnserver did not start: relay figures are missing\n");

    establishFigures("establish: direct on loopback", loopbackNet, false, "直连", 10);
    establishFigures("establish: relay on loopback (forced TURN)", loopbackNet, true, "TURN 中转", 5);
    failoverFigures(loopbackNet, 3);
    throughputFigures("throughput: direct on loopback", loopbackNet, false);
    throughputFigures("throughput: through coturn on loopback", loopbackNet, true);

    if (nats) {
        TurnServer natServer("203.0.113.1", 3478, inet, false);
        Network natNet{homeA, homeB, "203.0.113.1", 3478};
        establishFigures("establish: across endpoint-independent NATs", natNet, false, "直连", 5);
        nat("nat " + prefix + " random");
        establishFigures("establish: across port-randomising NATs", natNet, false, "TURN 中转", 3);
        nat("nat " + prefix + " easy");
        nat("loss " + prefix + " 25");
        establishFigures("establish: endpoint-independent, 25% loss", natNet, false, "直连", 5);
        nat("loss " + prefix + " 0");
    }
    loopbackServer.reset();
    if (nats) nat("down " + prefix);
    return 0;
}
