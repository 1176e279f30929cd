// What one relayed datagram costs: the codec on the hot path (ChannelData framing, a signed STUN
// check and its verification) and QUIC-sized datagrams through UDPSocket on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "LumetraNet/Stun/StunMessage.hpp"
#include "LumetraNet/Common/UDPSocket.hpp"

using namespace lumetra;

static void ChannelDataRoundTrip(benchmark::State& state) {
    Bytes payload(1350, 0x5A);
    for (auto _ : state) {
        auto frame = ChannelData::encode(0x4000, payload);
        auto decoded = ChannelData::decode(frame);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(ChannelDataRoundTrip);

static void SignedBindingCheck(benchmark::State& state) {
    auto id = StunMessage::newTransactionID();
    StunMessage check(StunMessage::Method::binding, StunMessage::Class::request, id,
                      {StunMessage::text(StunMessage::AttributeType::username, "abcdefgh:ijklmnop")});
    auto password = asBytes("abcdefghijklmnopqrstuvwx");
    for (auto _ : state) {
        auto raw = check.encode(password);
        bool valid = StunMessage::hasValidIntegrity(raw, password);
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(SignedBindingCheck);

// Datagrams of 1350 bytes sent in bursts and delivered on the receiver's queue.
static void UdpSocketLoopback(benchmark::State& state) {
    auto queue = SerialQueue::create("dev.lumetra.path");
    auto sender = *UDPSocket::create("127.0.0.1", 0, SerialQueue::create("bench.sender"));
    auto receiver = *UDPSocket::create("127.0.0.1", 0, queue);
    std::atomic<int64_t> delivered{0};
    receiver->onReceive = [&](ByteView, const SocketAddress&) { delivered.fetch_add(1, std::memory_order_relaxed); };
    SocketAddress to(Bytes{127, 0, 0, 1}, receiver->localAddress().port);
    Bytes datagram(1350, 0x33);
    constexpr int burst = 64;
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) sender->send(datagram, to);
        sent += burst;
        // Keep at most a few bursts in flight so the kernel never drops for lack of room.
        while (sent - delivered.load(std::memory_order_relaxed) > 4 * burst) std::this_thread::yield();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (delivered.load() < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    state.SetItemsProcessed(delivered.load());
    state.counters["lost"] = static_cast<double>(sent - delivered.load());
    receiver->close();
    sender->close();
    queue->sync([&] { receiver->onReceive = nullptr; });
}
BENCHMARK(UdpSocketLoopback)->UseRealTime();

BENCHMARK_MAIN();
