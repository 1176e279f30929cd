// Snapshot files and the three ways back: release (in DisplaysX11), a signal, the next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "LumetraCore/Hex.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "Platform/Displays/x11/RandrX11.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"

namespace lumetra {
namespace randr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const Logger& log() {
    static const Logger logger("display");
    return logger;
}

struct ProcStat {
    char state = 0;
    long long start = -1;  // clock ticks since boot, so a reused pid is not taken for ours
};

ProcStat procStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ProcStat out;
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return out;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 3) out.state = field.empty() ? 0 : field[0];
        if (i == 22) out.start = std::stoll(field);
    }
    return out;
}

long long startTimeOf(pid_t pid) { return procStat(pid).start; }

// A zombie still answers kill(pid, 0) but will never restore anything: it counts as dead.
bool alive(pid_t pid, long long start) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    auto st = procStat(pid);
    return st.start == start && st.state != 'Z' && st.state != 'X';
}

std::string sanitized(const std::string& display) {
    std::string out;
    for (char ch : display)
        out += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-') ? ch : '_';
    return out.empty() ? "default" : out;
}

std::string hexOf(const std::vector<uint16_t>& v) {
    Bytes b;
    for (auto x : v) {
        b.push_back(static_cast<uint8_t>(x >> 8));
        b.push_back(static_cast<uint8_t>(x));
    }
    return hexEncode(b);
}

std::vector<uint16_t> rampOf(const std::string& s) {
    std::vector<uint16_t> v;
    auto b = hexDecode(s);
    if (!b) return v;
    for (size_t i = 0; i + 1 < b->size(); i += 2) v.push_back(static_cast<uint16_t>((*b)[i] << 8 | (*b)[i + 1]));
    return v;
}

json modeJson(const ModeSpec& m) {
    return json{{"name", m.name},          {"width", m.width},        {"height", m.height},
                {"dotClock", m.dotClock},  {"hSyncStart", m.hSyncStart}, {"hSyncEnd", m.hSyncEnd},
                {"hTotal", m.hTotal},      {"hSkew", m.hSkew},        {"vSyncStart", m.vSyncStart},
                {"vSyncEnd", m.vSyncEnd},  {"vTotal", m.vTotal},      {"flags", m.flags}};
}

ModeSpec modeFrom(const json& j) {
    ModeSpec m;
    m.name = j.at("name").get<std::string>();
    m.width = j.at("width");
    m.height = j.at("height");
    m.dotClock = j.at("dotClock");
    m.hSyncStart = j.at("hSyncStart");
    m.hSyncEnd = j.at("hSyncEnd");
    m.hTotal = j.at("hTotal");
    m.hSkew = j.at("hSkew");
    m.vSyncStart = j.at("vSyncStart");
    m.vSyncEnd = j.at("vSyncEnd");
    m.vTotal = j.at("vTotal");
    m.flags = j.at("flags");
    return m;
}

json header(const std::string& display) {
    pid_t pid = ::getpid();
    return json{{"pid", pid}, {"start", startTimeOf(pid)}, {"display", display}};
}

// Written 0600 to a temporary file and renamed, so a crash mid-write leaves the old snapshot.
void writeFile(const std::string& path, const json& j) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    ::chmod(fs::path(path).parent_path().c_str(), 0700);
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log().error("cannot write display snapshot " + path);
        return;
    }
    std::string text = j.dump();
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        log().error("cannot write display snapshot " + path);
        ::unlink(tmp.c_str());
    }
}

}  // namespace

std::string snapshotPath(const std::string& kind, const std::string& display) {
    return displayrestore::stateDirectory() + "/display-" + kind + "-" + sanitized(display) + ".json";
}

void writeArrangementFile(const std::string& display, const Arrangement& a) {
    json j = header(display);
    j["width"] = a.width;
    j["height"] = a.height;
    j["mmWidth"] = a.mmWidth;
    j["mmHeight"] = a.mmHeight;
    j["primary"] = a.primary;
    j["crtcs"] = json::array();
    for (auto& c : a.crtcs)
        j["crtcs"].push_back(json{{"crtc", c.crtc},         {"x", c.x},
                                  {"y", c.y},               {"rotation", c.rotation},
                                  {"mode", modeJson(c.mode)}, {"outputs", c.outputs}});
    j["createdMonitors"] = a.createdMonitors;
    j["edidOutputs"] = a.edidOutputs;
    writeFile(snapshotPath("arrangement", display), j);
}

void writeGammaFile(const std::string& display, const std::vector<CrtcGamma>& g) {
    json j = header(display);
    j["crtcs"] = json::array();
    for (auto& c : g)
        j["crtcs"].push_back(
            json{{"crtc", c.crtc}, {"red", hexOf(c.red)}, {"green", hexOf(c.green)}, {"blue", hexOf(c.blue)}});
    writeFile(snapshotPath("gamma", display), j);
}

void removeSnapshotFile(const std::string& kind, const std::string& display) {
    ::unlink(snapshotPath(kind, display).c_str());
}

namespace {

Arrangement arrangementFrom(const json& j) {
    Arrangement a;
    a.width = j.at("width");
    a.height = j.at("height");
    a.mmWidth = j.at("mmWidth");
    a.mmHeight = j.at("mmHeight");
    a.primary = j.at("primary").get<std::string>();
    for (auto& c : j.at("crtcs")) {
        CrtcConfig cfg;
        cfg.crtc = c.at("crtc");
        cfg.x = c.at("x");
        cfg.y = c.at("y");
        cfg.rotation = c.at("rotation");
        cfg.mode = modeFrom(c.at("mode"));
        cfg.outputs = c.at("outputs").get<std::vector<std::string>>();
        a.crtcs.push_back(cfg);
    }
    a.createdMonitors = j.at("createdMonitors").get<std::set<std::string>>();
    a.edidOutputs = j.at("edidOutputs").get<std::set<std::string>>();
    return a;
}

std::vector<CrtcGamma> gammaFrom(const json& j) {
    std::vector<CrtcGamma> out;
    for (auto& c : j.at("crtcs")) {
        CrtcGamma g;
        g.crtc = c.at("crtc");
        g.red = rampOf(c.at("red").get<std::string>());
        g.green = rampOf(c.at("green").get<std::string>());
        g.blue = rampOf(c.at("blue").get<std::string>());
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace

std::optional<CrtcGamma> savedGamma(const std::string& display, uint32_t crtc) {
    try {
        std::ifstream in(snapshotPath("gamma", display));
        if (!in) return std::nullopt;
        for (auto& g : gammaFrom(json::parse(in)))
            if (g.crtc == crtc) return g;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

namespace {

// Restores every snapshot file whose owner `take` accepts.
template <class Take>
int restoreFiles(Take take) {
    int restored = 0;
    std::error_code ec;
    fs::directory_iterator it(displayrestore::stateDirectory(), ec);
    if (ec) return 0;
    std::vector<fs::path> files;
    for (auto& e : it) {
        auto name = e.path().filename().string();
        if (name.rfind("display-", 0) == 0 && e.path().extension() == ".json") files.push_back(e.path());
    }
    for (auto& path : files) {
        json j;
        pid_t pid = 0;
        long long start = -1;
        std::string display;
        try {
            std::ifstream in(path);
            j = json::parse(in);
            pid = j.at("pid").get<pid_t>();
            start = j.at("start").get<long long>();
            display = j.at("display").get<std::string>();
        } catch (const std::exception&) {
            // Written by us with rename, so damage came from outside: nothing in it can be trusted.
            log().error("unreadable display snapshot " + path.string() + "; removed");
            fs::remove(path, ec);
            continue;
        }
        if (!take(pid, start)) continue;
        // The snapshot names its display, which need not be the one this run uses.
        auto connection = SharedXDisplay::open(display);
        Result<std::unique_ptr<DisplaysX11>, DisplayError> opened = fail(DisplayError::cannotOpen);
        if (connection) opened = DisplaysX11::openX11(*connection);
        if (!opened) {
            log().notice("display " + display + " is gone; dropping its snapshot " + path.filename().string());
            fs::remove(path, ec);
            continue;
        }
        auto& d = *opened.value();
        try {
            if (path.filename().string().rfind("display-arrangement-", 0) == 0) {
                d.adoptArrangement(arrangementFrom(j));
                d.restoreArrangement();
                log().notice("display arrangement of " + display + " restored after pid " + std::to_string(pid));
            } else if (path.filename().string().rfind("display-gamma-", 0) == 0) {
                d.adoptGamma(gammaFrom(j));
                d.restoreGamma();
                log().notice("display colours of " + display + " restored after pid " + std::to_string(pid));
            } else {
                continue;
            }
            ++restored;
        } catch (const std::exception&) {
            log().error("bad display snapshot " + path.string() + "; removed");
            fs::remove(path, ec);
        }
    }
    return restored;
}

int gSignalPipe[2] = {-1, -1};
struct sigaction gPrevious[2];
constexpr int kSignals[2] = {SIGTERM, SIGINT};

void onSignal(int signo) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
    errno = saved;
}

}  // namespace
}  // namespace randr

namespace displayrestore {

std::string stateDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state) return std::string(state) + "/Lumetra";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/state/Lumetra";
}

int restoreAfterCrash() {
    pid_t self = ::getpid();
    return randr::restoreFiles([&](pid_t pid, long long start) {
        return pid != self && !randr::alive(pid, start);
    });
}

int restoreOwn() {
    pid_t self = ::getpid();
    long long start = randr::startTimeOf(self);
    return randr::restoreFiles([&](pid_t pid, long long st) { return pid == self && st == start; });
}

void installSignalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(randr::gSignalPipe, O_CLOEXEC) != 0) return;
        // Waits on the signal pipe for the life of the process: one of the blocking pool's threads.
        blocking::run([] {
            unsigned char b = 0;
            while (true) {
                auto n = ::read(randr::gSignalPipe[0], &b, 1);
                if (n == 1) break;
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            restoreOwn();
            int signo = b;
            for (int i = 0; i < 2; ++i) {
                if (randr::kSignals[i] != signo) continue;
                if (randr::gPrevious[i].sa_handler == SIG_IGN) return;
                ::sigaction(signo, &randr::gPrevious[i], nullptr);
                ::raise(signo);
            }
        });
        for (int i = 0; i < 2; ++i) {
        struct sigaction sa {};
            sa.sa_handler = randr::onSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            ::sigaction(randr::kSignals[i], &sa, &randr::gPrevious[i]);
        }
        std::atexit([] { restoreOwn(); });
    });
}

}  // namespace displayrestore
}  // namespace lumetra
