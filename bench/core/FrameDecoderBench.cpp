// Frame decoder throughput beside a plain memcpy of the same bytes in the same chunks.
// Aims: video frames at no less than half of memcpy's bandwidth; small input messages at
// 20 million a second or more. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "LumetraCore/FrameDecoder.hpp"

using namespace lumetra;

namespace {

struct Stream {
    Bytes bytes;
    std::size_t messages = 0;
};

// 50 to 200 KB video frames, about 64 MB in all: more than the caches hold.
const Stream& videoStream() {
    static const Stream stream = [] {
        Stream s;
        std::mt19937 random(7);
        std::uniform_int_distribution<std::size_t> size(50 * 1000, 200 * 1000);
        while (s.bytes.size() < 64 * 1000 * 1000) {
            msg::VideoFrame frame{s.messages % 60 == 0, s.messages * 16667, Bytes(size(random))};
            for (std::size_t i = 0; i < frame.data.size(); i += 64) frame.data[i] = std::uint8_t(random());
            if (!appendFramed(frame, s.bytes)) std::abort();
            ++s.messages;
        }
        return s;
    }();
    return stream;
}

// What a phone sends while the user drags, scrolls and types: 13 to 15 byte frames.
const Stream& inputStream() {
    static const Stream stream = [] {
        Stream s;
        std::mt19937 random(11);
        const Message kinds[] = {
            msg::MouseMove{1.5f, -2.0f},
            msg::MouseMove{0.25f, 3.0f},
            msg::Scroll{0.0f, -4.0f, ScrollPhase::changed, MomentumPhase::none},
            msg::Key{0x24, true, KeyModifiers::command},
            msg::MouseButton{lumetra::MouseButton::left, true, 1},
            msg::ClientReport{12.5f, 60},
            msg::Ping{1, 123456789},
        };
        while (s.messages < 1000000) {
            if (!appendFramed(kinds[random() % std::size(kinds)], s.bytes)) std::abort();
            ++s.messages;
        }
        return s;
    }();
    return stream;
}

const Stream& streamOf(int which) { return which == 0 ? videoStream() : inputStream(); }

void report(benchmark::State& state, const Stream& stream) {
    const double iterations = double(state.iterations());
    state.counters["GB/s"] = benchmark::Counter(iterations * double(stream.bytes.size()) / 1e9,
                                                benchmark::Counter::kIsRate);
    state.counters["msgs/s"] = benchmark::Counter(iterations * double(stream.messages), benchmark::Counter::kIsRate);
}

// Arguments: the stream (0 video, 1 input), the size of the chunks a read hands in.
void decoder(benchmark::State& state) {
    const Stream& stream = streamOf(int(state.range(0)));
    const std::size_t chunk = std::size_t(state.range(1));
    std::vector<Message> out;
    for (auto _ : state) {
        FrameDecoder decoder;
        const ByteView bytes(stream.bytes);
        for (std::size_t i = 0; i < bytes.size(); i += chunk) {
            if (!decoder.append(bytes.subspan(i, std::min(chunk, bytes.size() - i)), out)) std::abort();
            benchmark::DoNotOptimize(out.data());
            out.clear();
        }
    }
    report(state, stream);
}

void plainMemcpy(benchmark::State& state) {
    const Stream& stream = streamOf(int(state.range(0)));
    const std::size_t chunk = std::size_t(state.range(1));
    // Into one reused chunk-sized buffer: memcpy at its best, the destination always in cache.
    Bytes target(chunk);
    for (auto _ : state) {
        for (std::size_t i = 0; i < stream.bytes.size(); i += chunk) {
            std::memcpy(target.data(), stream.bytes.data() + i, std::min(chunk, stream.bytes.size() - i));
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    report(state, stream);
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"stream", "chunk"});
    for (int which : {0, 1}) {
        for (int chunk : {16 * 1024, 64 * 1024, 1024 * 1024}) b->Args({which, chunk});
    }
    b->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(decoder)->Apply(arguments);
BENCHMARK(plainMemcpy)->Apply(arguments);

// Prints the console table, then each decoder figure against its memcpy and the aim.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            rates_[name.substr(slash)][name.substr(0, slash)] = {run.counters.at("GB/s"), run.counters.at("msgs/s")};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %12s %12s %8s %16s\n", "stream/chunk", "decoder GB/s", "memcpy GB/s", "ratio",
                    "decoder msgs/s");
        for (const auto& [args, byName] : rates_) {
            if (!byName.count("decoder") || !byName.count("plainMemcpy")) continue;
            const auto& d = byName.at("decoder");
            const auto& m = byName.at("plainMemcpy");
            const bool video = args.find("stream:0") != std::string::npos;
            const double ratio = d.gigabytes / m.gigabytes;
            std::printf("%-28s %12.2f %12.2f %8.2f %16.3g  %s\n", args.c_str(), d.gigabytes, m.gigabytes, ratio,
                        d.messages,
                        video ? (ratio >= 0.5 ? "aim met (>= 0.5 of memcpy)" : "below aim (0.5 of memcpy)")
                              : (d.messages >= 20e6 ? "aim met (>= 20M msgs/s)" : "below aim (20M msgs/s)"));
        }
    }

private:
    struct Rate {
        double gigabytes;
        double messages;
    };
    std::map<std::string, std::map<std::string, Rate>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return 0;
}
