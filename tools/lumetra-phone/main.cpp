// lumetra-phone: a command-line phone. Pairs with a pairing link, connects, says hello, records
// the video, sends pings, reports and scripted input, and prints what the host sends.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "LumetraCore/Hex.hpp"
#include "LumetraCore/PairingLink.hpp"
#include "tools/lumetra-phone/PhoneClient.hpp"
#include "tools/lumetra-phone/RemoteMode.hpp"

using namespace lumetra;
using namespace lumetra::phone;
using namespace std::chrono;

namespace {

volatile std::sig_atomic_t interrupted = 0;

void usage(std::FILE* to = stderr) {
    std::fputs(
        "usage:\n"
        "  lumetra-phone pair LINK [--name NAME] [--save FILE] [--host HOST] [--plain]\n"
        "        [--remote] [--phone-key FILE]   (a link with rendezvous fields pairs through the service)\n"
        "  lumetra-phone status --device FILE   (a remote pairing: is the computer online? exit status\n"
        "        0: online, 1: offline, 2: the service could not tell)\n"
        "  lumetra-phone connect [HOST:PORT] [--plain | --device FILE | --identity ID --key HEX]\n"
        "        [--viewport W H SCALE] [--mode follow|mirror] [--display ID] [--density D]\n"
        "        [--caps hevc,localCursor,productionPush] [--options privacy,lock]\n"
        "        [--record FILE] [--seconds N] [--script FILE] [--verbose] [--no-bye]\n"
        "        [--frame-log FILE]   (a line a frame: receive time and age in ms, key, bytes)\n"
        "        [--ping-log FILE]    (a line a pong: receive time and round trip in ms)\n"
        "        [--ping-every SECONDS]   (how often to ping, 1 unless told; reports stay one a second)\n"
        "        [--stun HOST[:PORT]] [--turn HOST[:PORT]]   (a remote device file: the path's servers)\n"
        "  lumetra-phone --help | --version\n"
        "Wrong arguments end with exit status 64.\n",
        to);
}

// The number a flag's value gives, from `low` to `high`; otherwise an error that names the flag,
// the value and what it may be.
template <class T>
T numberOf(const std::string& flag, const std::string& text, T low = std::numeric_limits<T>::lowest(),
           T high = std::numeric_limits<T>::max()) {
    std::optional<long double> n;
    try {
        size_t used = 0;
        const long double parsed = std::is_floating_point_v<T> ? std::stold(text, &used) : std::stoll(text, &used);
        if (used == text.size()) n = parsed;
    } catch (const std::out_of_range&) {
        n = text.find('-') == std::string::npos ? HUGE_VALL : -HUGE_VALL;
    } catch (const std::invalid_argument&) {
    }
    if (!n) throw std::runtime_error(flag + " needs a number, not \"" + text + "\"");
    if (*n >= low && *n <= high) return T(*n);
    std::ostringstream allowed;
    if (std::is_floating_point_v<T> && high == std::numeric_limits<T>::max()) {
        allowed << "at least " << +low;
    } else {
        allowed << "from " << +low << " to " << +high;
    }
    throw std::runtime_error(flag + " must be " + allowed.str() + ", not \"" + text + "\"");
}

// A file's text, or an error that names the file and why it cannot be read.
std::string fileText(const std::string& what, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the " + what + " " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
}

struct Options {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> positional;
    bool has(const std::string& k) const { return values.count(k) != 0; }
    std::string get(const std::string& k, const std::string& d = "") const {
        auto it = values.find(k);
        return it == values.end() || it->second.empty() ? d : it->second[0];
    }
};

Options parseOptions(int argc, char** argv, int from) {
    static const std::map<std::string, int> arity = {
        {"--name", 1}, {"--save", 1}, {"--host", 1}, {"--plain", 0}, {"--device", 1}, {"--identity", 1},
        {"--key", 1}, {"--viewport", 3}, {"--mode", 1}, {"--display", 1}, {"--density", 1}, {"--caps", 1},
        {"--options", 1}, {"--record", 1}, {"--seconds", 1}, {"--script", 1}, {"--verbose", 0}, {"--no-bye", 0},
        {"--remote", 0}, {"--phone-key", 1}, {"--stun", 1}, {"--turn", 1}, {"--frame-log", 1}, {"--ping-log", 1},
        {"--ping-every", 1}};
    Options o;
    for (int i = from; i < argc; ++i) {
        std::string a = argv[i];
        auto it = arity.find(a);
        if (it == arity.end()) {
            if (a.rfind("--", 0) == 0) throw std::runtime_error("unknown option " + a);
            o.positional.push_back(a);
            continue;
        }
        auto& v = o.values[a];
        for (int k = 0; k < it->second; ++k) {
            if (++i >= argc) throw std::runtime_error("missing value for " + a);
            v.push_back(argv[i]);
        }
    }
    return o;
}

int pair(const Options& o) {
    if (o.positional.empty()) return usage(), 64;
    auto link = PairingLink::parse(o.positional[0]);
    if (auto remote = RemotePairingLink::fromURL(o.positional[0]); remote && (!link || o.has("--remote"))) {
        std::string save = o.get("--save", "lumetra-device.json");
        return pairRemote(*remote, o.get("--phone-key", save + ".key"), o.get("--name", "lumetra-phone"), save);
    }
    if (!link) {
        std::cerr << "not a pairing link\n";
        return 64;
    }
    std::string host = o.get("--host", link->address);
    std::optional<LumetraTLS::Key> key;
    if (!o.has("--plain")) key = LumetraTLS::Key{link->pairingID, link->key};
    auto client = PhoneClient::connect(host, link->port, key, seconds(10));
    if (!client) {
        std::cerr << client.error() << "\n";
        return 1;
    }
    auto& c = *client;
    if (auto s = c->send(msg::PairRequest{link->pairingID, o.get("--name", "lumetra-phone")}); !s) {
        std::cerr << s.error() << "\n";
        return 1;
    }
    auto deadline = steady_clock::now() + seconds(10);
    while (steady_clock::now() < deadline) {
        auto messages = c->poll(milliseconds(200));
        if (!messages) {
            std::cerr << "connection ended: " << messages.error() << "\n";
            return 1;
        }
        for (auto& m : *messages) {
            std::cout << describe(m) << "\n";
            if (auto* e = std::get_if<msg::Error>(&m)) return (void)e, 2;
            if (auto* r = std::get_if<msg::PairResult>(&m)) {
                nlohmann::json device = {{"deviceID", r->deviceID}, {"key", hexEncode(r->key)},
                                         {"host", host}, {"port", link->port}, {"hostName", r->hostName}};
                std::string path = o.get("--save", "lumetra-device.json");
                if (auto saved = saveDeviceFile(path, device.dump(2) + "\n"); !saved) {
                    std::cerr << saved.error() << "\n";
                    return 1;
                }
                std::cout << "paired as " << r->deviceID << "; saved to " << path << "\n";
                return 0;
            }
        }
    }
    std::cerr << "no pairing result\n";
    return 1;
}

int connectAndRun(const Options& o) {
    std::unique_ptr<RemoteBridge> bridge;
    std::string host;
    std::uint16_t port = lumetraDefaultPort;
    std::optional<LumetraTLS::Key> key;
    std::optional<nlohmann::json> deviceFile;
    if (o.has("--device")) {
        auto text = fileText("device file", o.get("--device"));
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            throw std::runtime_error("the device file " + o.get("--device") + " is empty");
        deviceFile = nlohmann::json::parse(text, nullptr, false);
        if (deviceFile->is_discarded() || !deviceFile->is_object())
            throw std::runtime_error("the device file " + o.get("--device") + " is not JSON written by lumetra-phone pair");
    }
    const auto remote = deviceFile ? readRemoteDevice(o.get("--device")) : std::nullopt;
    if (remote) {
        if (!o.positional.empty())
            throw std::runtime_error("the device file " + o.get("--device") + " connects through the rendezvous service; "
                                     "leave out the address " + o.positional[0]);
    } else {
        if (o.positional.empty()) return usage(), 64;
        std::string target = o.positional[0];
        auto colon = target.rfind(':');
        host = colon == std::string::npos ? target : target.substr(0, colon);
        if (colon != std::string::npos)
            port = numberOf<std::uint16_t>("the address's port", target.substr(colon + 1), 1);
    }

    if (remote) {
    } else if (deviceFile) {
        auto& j = *deviceFile;
        if (!j["deviceID"].is_string() || !j["key"].is_string()) {
            std::cerr << "the device file " << o.get("--device") << " holds neither a remote pairing nor \"deviceID\" and \"key\"\n";
            return 64;
        }
        key = LumetraTLS::Key{j["deviceID"].get<std::string>(), hexDecode(j["key"].get<std::string>()).value_or(Bytes{})};
    } else if (o.has("--identity")) {
        key = LumetraTLS::Key{o.get("--identity"), hexDecode(o.get("--key")).value_or(Bytes{})};
    } else if (!o.has("--plain")) {
        std::cerr << "say --plain, --device FILE or --identity ID --key HEX\n";
        return 64;
    }

    msg::Hello hello;
    hello.clientName = "lumetra-phone";
    hello.viewport = {1178, 736, 2};
    if (o.has("--viewport")) {
        auto& v = o.values.at("--viewport");
        hello.viewport = {numberOf<std::uint32_t>("--viewport", v[0]), numberOf<std::uint32_t>("--viewport", v[1]),
                          numberOf<float>("--viewport", v[2])};
    }
    const std::string mode = o.get("--mode", "mirror");
    if (mode != "follow" && mode != "mirror")
        throw std::runtime_error("--mode must be follow or mirror, not \"" + mode + "\"");
    hello.display.mode = mode == "follow" ? DisplayMode::followPhone : DisplayMode::mirrorMain;
    hello.display.displayID = numberOf<std::uint32_t>("--display", o.get("--display", "0"));
    hello.display.density = numberOf<float>("--density", o.get("--density", "1.25"));
    std::string caps = o.get("--caps");
    if (caps.find("hevc") != std::string::npos) hello.capabilities |= ClientCapabilities::hevc;
    if (caps.find("localCursor") != std::string::npos) hello.capabilities |= ClientCapabilities::localCursor;
    if (caps.find("productionPush") != std::string::npos) hello.capabilities |= ClientCapabilities::productionPush;

    // 0: until interrupted or the host ends the session.
    const double runSeconds = numberOf<double>("--seconds", o.get("--seconds", "0"), 0);
    const double pingEvery = numberOf<double>("--ping-every", o.get("--ping-every", "1"), 0.01, 3600);

    std::deque<ScriptStep> script;
    if (o.has("--script")) {
        std::istringstream in(fileText("script", o.get("--script")));
        std::string line;
        while (std::getline(in, line)) {
            auto step = parseScriptLine(line);
            if (!step) {
                std::cerr << step.error() << "\n";
                return 64;
            }
            if (!step->messages.empty() || step->pause.count()) script.push_back(std::move(*step));
        }
    }
    std::unique_ptr<AnnexBRecorder> recorder;
    if (o.has("--record")) {
        recorder = std::make_unique<AnnexBRecorder>(o.get("--record"));
        if (!recorder->isOpen()) {
            std::cerr << "cannot write " << o.get("--record") << "\n";
            return 64;
        }
    }
    std::ofstream frameLog, pingLog;
    for (auto [option, log] : {std::pair{"--frame-log", &frameLog}, std::pair{"--ping-log", &pingLog}}) {
        if (!o.has(option)) continue;
        log->open(o.get(option));
        if (!*log) {
            std::cerr << "cannot write " << o.get(option) << "\n";
            return 64;
        }
        // Milliseconds since boot pass a million after a quarter of an hour: the default six
        // digits would round them to tens or hundreds of milliseconds.
        *log << std::fixed << std::setprecision(3);
    }
    bool verbose = o.has("--verbose");

    // Only once every argument is good: a path set up for a mistyped command would reach the host.
    if (remote) {
        // The session runs over QUIC through the service; the bridge hands it over as TCP.
        auto connectStarted = steady_clock::now();
        auto opened = RemoteBridge::open(remote->first, remote->second, o.get("--stun"), o.get("--turn"));
        if (!opened) {
            std::cout << opened.error() << std::endl;
            return 1;
        }
        bridge = std::move(*opened);
        std::cout << "path " << bridge->path() << " after "
                  << duration_cast<milliseconds>(steady_clock::now() - connectStarted).count() << " ms" << std::endl;
        host = "127.0.0.1";
        port = bridge->port();
    }

    auto client = PhoneClient::connect(host, port, key, seconds(10));
    if (!client) {
        std::cerr << client.error() << "\n";
        return 1;
    }
    auto& c = *client;
    auto started = steady_clock::now();
    if (o.has("--options")) {
        auto step = parseScriptLine("options " + o.get("--options"));
        for (auto& m : step->messages) (void)c->send(m);
    }
    if (auto s = c->send(hello); !s) {
        std::cerr << s.error() << "\n";
        return 1;
    }

    int exitCode = 0;
    bool greeted = false;
    auto nextPing = steady_clock::now();
    auto nextReport = steady_clock::now() + seconds(1);  // after the first pong has come back
    auto nextScript = steady_clock::now();
    std::uint32_t pingID = 0;
    float lastRtt = 0;
    int frames = 0, keyframes = 0, framesThisSecond = 0, fps = 0;
    // Frames that came after the host's first error: a host that refuses must not stream on.
    std::optional<int> framesAfterError;
    std::optional<double> firstKeyframeMs;
    std::vector<double> lags;
    bool formatSeen = false;
    auto secondStart = steady_clock::now();

    while (!interrupted) {
        auto now = steady_clock::now();
        if (runSeconds > 0 && now - started >= duration<double>(runSeconds)) break;
        if (now >= nextPing) {
            (void)c->send(msg::Ping{++pingID, monotonicMicros()});
            nextPing = now + duration_cast<steady_clock::duration>(duration<double>(pingEvery));
        }
        if (greeted && now >= nextReport) {
            (void)c->send(msg::ClientReport{lastRtt, std::uint16_t(fps)});
            nextReport = now + seconds(1);
        }
        if (greeted && !script.empty() && now >= nextScript) {
            auto step = std::move(script.front());
            script.pop_front();
            for (auto& m : step.messages) (void)c->send(m);
            nextScript = now + step.pause;
        }
        auto messages = c->poll(milliseconds(5));
        if (!messages) {
            std::cout << "connection ended: " << messages.error() << "\n";
            exitCode = exitCode ? exitCode : (messages.error() == "closed" ? 0 : 1);
            break;
        }
        for (auto& m : *messages) {
            if (auto* f = std::get_if<msg::VideoFrame>(&m)) {
                ++frames;
                ++framesThisSecond;
                if (framesAfterError) ++*framesAfterError;
                if (f->isKeyframe) ++keyframes;
                if (f->isKeyframe && !firstKeyframeMs)
                    firstKeyframeMs = duration<double, std::milli>(steady_clock::now() - started).count();
                std::uint64_t nowUs = monotonicMicros();
                if (f->ptsMicros <= nowUs && nowUs - f->ptsMicros < 10'000'000) lags.push_back(double(nowUs - f->ptsMicros) / 1000);
                // The capture time is on this monotonic clock when host and phone share the machine
                // (as in tests); the length is the whole message's, header included.
                if (frameLog.is_open()) {
                    frameLog << double(nowUs) / 1000 << ' ' << (double(nowUs) - double(f->ptsMicros)) / 1000 << ' '
                             << (f->isKeyframe ? 1 : 0) << ' ' << f->data.size() + 14 << '\n';
                }
                if (recorder && formatSeen && !recorder->frame(*f)) std::cerr << "malformed frame\n";
                if (verbose) std::cout << describe(m) << "\n";
                continue;
            }
            if (auto* p = std::get_if<msg::Pong>(&m)) {
                const std::uint64_t nowUs = monotonicMicros();
                lastRtt = float(double(nowUs - p->sentMicros) / 1000);
                if (pingLog.is_open()) pingLog << double(nowUs) / 1000 << ' ' << lastRtt << '\n';
                if (verbose) std::cout << describe(m) << " rtt " << lastRtt << " ms\n";
                continue;
            }
            if (std::holds_alternative<msg::CursorPosition>(m) && !verbose) continue;
            if (auto* v = std::get_if<msg::VideoFormat>(&m)) {
                formatSeen = true;
                if (recorder) recorder->format(*v);
            }
            if (std::holds_alternative<msg::HelloAck>(m)) greeted = true;
            if (std::holds_alternative<msg::Error>(m)) {
                exitCode = 2;
                if (!framesAfterError) framesAfterError = 0;
            }
            std::cout << describe(m) << "\n";
        }
        if (steady_clock::now() - secondStart >= seconds(1)) {
            fps = framesThisSecond;
            framesThisSecond = 0;
            secondStart = steady_clock::now();
        }
        std::cout.flush();
        // Read while the phone runs (a test waits for frames to flow).
        if (frameLog.is_open()) frameLog.flush();
    }
    if (!o.has("--no-bye")) (void)c->send(msg::Bye{});
    std::sort(lags.begin(), lags.end());
    auto pct = [&](double p) { return lags.empty() ? 0.0 : lags[std::min(lags.size() - 1, size_t(p * double(lags.size())))]; };
    std::cout << "frames " << frames << " keyframes " << keyframes;
    if (firstKeyframeMs) std::cout << " first keyframe after " << *firstKeyframeMs << " ms";
    if (!lags.empty()) std::cout << " latency p50 " << pct(0.5) << " ms p99 " << pct(0.99) << " ms";
    if (recorder) std::cout << " recorded " << recorder->framesWritten();
    if (framesAfterError) std::cout << " after the error " << *framesAfterError;
    std::cout << std::endl;
    if (bridge) std::cout << "transport " << bridge->summary() << std::endl;
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage(), 64;
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << "lumetra-phone " LUMETRA_VERSION " (" LUMETRA_BUILD ")\n";
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return usage(stdout), 0;
    }
    try {
        auto options = parseOptions(argc, argv, 2);
        std::string command = argv[1];
        if (command == "pair") return pair(options);
        if (command == "connect") return connectAndRun(options);
        if (command == "status") {
            auto device = options.get("--device", "lumetra-device.json");
            (void)fileText("device file", device);
            auto remote = readRemoteDevice(device);
            if (!remote) {
                std::cerr << "the device file " << device << " is not one of a remote pairing\n";
                return 64;
            }
            return remoteStatus(remote->first);
        }
    } catch (const std::exception& e) {
        std::cerr << "lumetra-phone: " << e.what() << "\n";
        return 64;
    }
    std::cerr << "lumetra-phone: unknown command " << argv[1] << "\n";
    usage();
    return 64;
}
