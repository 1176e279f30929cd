// What a long paste or text costs the real lumetra-host program in memory, in its loopback test
// mode on a private Xvfb. Each case runs on a fresh host after hello:
//   paste        one pasteText of the largest size a frame carries (16,777,211 ASCII bytes)
//   paste x50    fifty of them in a row
//   paste emoji  one pasteText of 4-byte emoji as large
//   text         one text of the largest size (16,777,212 ASCII bytes), 3 s into its typing
//   text emoji   one text of 4-byte emoji as large, 3 s into its typing
//   text x50     fifty of the largest texts in a row, while the first is typed
// Prints per case the host's RSS before, 3 s after the last message was handled (a ping sent
// behind it has come back), the peak (VmHWM) before and after, and whether the host ended the
// session. Prints figures only; it asserts nothing.
//
//   text_memory_bench [--only NAME]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "LumetraCore/FrameDecoder.hpp"
#include "bench/support/HostProgramRun.hpp"
#include "bench/support/ProcessStats.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono;

namespace {

constexpr int screenW = 1280, screenH = 720;

// The largest text whose message fits a frame: `fixed` bytes of the payload are not the text.
std::string largestText(std::size_t fixed, bool emoji) {
    std::size_t bytes = FrameDecoder::maxPayloadSize - fixed;
    if (!emoji) {
        std::string text(bytes, 'a');
        for (std::size_t i = 0; i < bytes; ++i) text[i] = char('a' + i % 26);
        return text;
    }
    std::string text;
    text.reserve(bytes);
    while (text.size() + 4 <= bytes) text += "\xF0\x9F\x98\x80";  // U+1F600
    return text;
}

struct Case {
    std::string name;
    int count;
    bool paste;
    bool emoji;
};

struct Figures {
    std::string failure;
    double rssBefore = 0, rssAfter = 0, peakBefore = 0, peakAfter = 0;
    int sent = 0;
    bool ended = false;
};

double mb(pid_t pid, const char* field) { return double(bench::statusKiB(pid, field)) / 1024.0; }

Figures run(const Case& c, const std::filesystem::path& dir, const std::string& hostPath) {
    Figures out;
    auto host = bench::startHostProgram(dir / c.name, hostPath);
    if (!host.failure.empty()) {
        out.failure = host.failure;
        return out;
    }
    auto phone = LoopbackPhone::connect(host.port);
    if (!phone) {
        out.failure = "connect failed";
        return out;
    }
    phone->keepReceived = false;
    int frames = 0;
    bool gotPong = false;
    phone->onMessage = [&](const Message& m) {
        if (std::holds_alternative<msg::VideoFrame>(m)) ++frames;
        if (std::holds_alternative<msg::Pong>(m)) gotPong = true;
    };
    phone->send(LoopbackPhone::hello({screenW, screenH, 1}));
    if (!phone->waitFor([&] { return frames > 0; }, seconds(10))) {
        out.failure = "no video after hello";
        return out;
    }
    phone->drain(milliseconds(1000));
    const pid_t pid = host.host->pid();
    out.rssBefore = mb(pid, "VmRSS");
    out.peakBefore = mb(pid, "VmHWM");
    {
        Message message = c.paste ? Message(msg::PasteText{largestText(4 + 1, c.emoji), false})
                                  : Message(msg::Text{largestText(4, c.emoji)});
        for (; out.sent < c.count && !phone->closed(); ++out.sent) {
            if (!phone->send(message)) break;
            phone->pollOnce(milliseconds(0));
        }
    }
    phone->send(msg::Ping{1, 1});
    phone->waitFor([&] { return gotPong; }, seconds(30));
    phone->drain(milliseconds(3000));
    out.ended = phone->closed();
    out.rssAfter = mb(pid, "VmRSS");
    out.peakAfter = mb(pid, "VmHWM");
    phone->send(msg::Bye{});
    phone->drain(milliseconds(200));
    host.host->stop();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--only") {
            only = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--only NAME]\n", argv[0]);
            return 64;
        }
    }
    TempDir folder("lumetra-text-memory-bench");
    if (!folder.ok()) return 1;
    bench::PrivateXServer xserver(folder.path(), screenW, screenH);
    if (!xserver.ok()) return 1;

    const std::vector<Case> cases = {
        {"paste", 1, true, false},        {"paste x50", 50, true, false}, {"paste emoji", 1, true, true},
        {"text", 1, false, false},        {"text emoji", 1, false, true}, {"text x50", 50, false, false},
    };
    std::printf("text memory bench: lumetra-host in loopback test mode, %dx%d, RSS and peak in MB\n", screenW, screenH);
    int result = 0;
    for (auto& c : cases) {
        if (!only.empty() && only != c.name) continue;
        auto f = run(c, folder.path(), LUMETRA_HOST_PROGRAM);
        if (!f.failure.empty()) {
            std::printf("  %-12s failed: %s\n", c.name.c_str(), f.failure.c_str());
            result = 1;
            continue;
        }
        std::printf("  %-12s %2d sent: RSS %.1f -> %.1f (%+.1f), peak %.1f -> %.1f (%+.1f over the RSS before)%s\n",
                    c.name.c_str(), f.sent, f.rssBefore, f.rssAfter, f.rssAfter - f.rssBefore, f.peakBefore,
                    f.peakAfter, f.peakAfter - f.rssBefore, f.ended ? "  [the host ended the session]" : "");
        std::fflush(stdout);
    }
    return result;
}
