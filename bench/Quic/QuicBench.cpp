// Prints QUIC figures on loopback: bulk throughput over one stream and the CPU it costs per MB
// (both ends run in this process; coturn's own CPU is not counted), directly, through two
// datagram proxies and through a coturn relay, and the time from connect to a ready stream.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Net/Quic/QuicPathSupport.hpp"
#include "bench/support/ProcessStats.hpp"

using namespace lumetra;
using bench::cpuSeconds;
using bench::statusKiB;
using namespace std::chrono;

namespace {


enum class Route { endpoints, proxiesDirect, proxiesTurn };

void throughput(size_t megabytes, Route route) {
    auto server = test::QuicEnd::make(test::makeIdentity("server"), true, true);
    auto client = test::QuicEnd::make(test::makeIdentity("client"), false, true);
    std::unique_ptr<test::Proxies> proxies;
    std::unique_ptr<test::TurnServer> turn;
    auto target = server.endpoint->localAddress();
    if (route != Route::endpoints) {
        proxies = std::make_unique<test::Proxies>();
        if (route == Route::proxiesTurn) {
            turn = test::startTurnServer();
            auto error = turn->ready() ? proxies->relayed(target, test::addressOf(*turn)) : "turnserver did not start";
            if (!error.empty()) {
                std::printf("quic through coturn: %s\n", error.c_str());
                return;
            }
        } else {
            proxies->direct(target);
        }
        target = test::phoneSide(*proxies);
    }
    test::StreamDriver phone(client.endpoint->connect(target));
    if (auto e = phone.nextState(); !e || e->state != Connection::State::ready) {
        std::printf("quic: no connection\n");
        return;
    }
    const size_t chunk = 64 * 1024, total = megabytes * 1000 * 1000;
    Bytes block(chunk, 0x5a);
    phone.send(Bytes(1, 1));
    auto arrived = server.arrived->take();
    test::StreamDriver mac(std::move(*arrived));
    mac.receiveExactly(1);

    double cpu0 = cpuSeconds();
    auto t0 = steady_clock::now();
    std::thread sender([&] {
        for (size_t at = 0; at < total; at += chunk) {
            if (phone.send(block)) return;
        }
    });
    size_t got = 0;
    while (got < total) {
        auto part = mac.receive(1, 1 << 20);
        if (part.error || part.complete) break;
        got += part.data.size();
    }
    auto elapsed = duration<double>(steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    sender.join();
    auto stats = client.endpoint->stats();
    const char* names[] = {"endpoint to endpoint", "through two proxies, direct path",
                           "through two proxies and a coturn relay"};
    std::printf("quic throughput %s: %zu MB in %.2f s = %.0f Mbit/s, CPU %.1f ms per MB (both ends%s), "
                "%llu datagrams, largest %llu bytes\n",
                names[int(route)], megabytes, elapsed, double(got) * 8 / elapsed / 1e6, cpu * 1000 / double(megabytes),
                route == Route::endpoints ? "" : " and proxies", (unsigned long long)stats.datagramsSent,
                (unsigned long long)stats.largestSent);
}

void handshakes(int count) {
    auto server = test::QuicEnd::make(test::makeIdentity("server"), true, true);
    auto client = test::QuicEnd::make(test::makeIdentity("client"), false, true);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        auto t0 = steady_clock::now();
        test::StreamDriver phone(client.endpoint->connect(server.endpoint->localAddress()));
        auto e = phone.nextState();
        if (!e || e->state != Connection::State::ready) continue;
        times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    std::printf("quic handshake (connect to ready stream, mutual P-256 certificates): median %.2f ms, "
                "p99 %.2f ms over %zu\n",
                times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)], times.size());
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    throughput(megabytes, Route::endpoints);
    throughput(megabytes, Route::proxiesDirect);
    throughput(megabytes, Route::proxiesTurn);
    handshakes(200);
    return 0;
}
