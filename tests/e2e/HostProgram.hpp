#pragma once
// The real lumetra-host and lumetra-phone programs as children of a test: a folder of their own
// (XDG_CONFIG_HOME and XDG_STATE_HOME inside it), host.json written before the start, standard
// output and error in files the test reads, signals by pid. A prefix such as
// {"ip", "netns", "exec", NAME} runs a child in a network namespace (ip execs the program, so
// the pid is the program's).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/FreePort.hpp"
#include "support/Settle.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"
#include "support/TestHttps.hpp"  // readText

extern char** environ;

namespace lumetra::test {

// One child process; killed (SIGKILL) and reaped on destruction when still running.
class Child {
public:
    // `environment` is added to this process's environment, replacing variables of the same name.
    Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
          std::filesystem::path out, std::filesystem::path err)
        : out_(std::move(out)), err_(std::move(err)) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (auto& [k, v] : environment) replaced |= entry.starts_with(k + "=");
            if (!replaced) env.push_back(entry);
        }
        for (auto& [k, v] : environment) env.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(outFd);
        ::close(errFd);
    }
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            (void)wait(std::chrono::seconds(5));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    void signal(int sig) const {
        if (running()) ::kill(pid_, sig);
    }
    // The wait status once the child ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return std::nullopt;
        waitUntil([&] {
            int status = 0;
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            return status_.has_value();
        }, limit);
        return status_;
    }
    // Ended by exit(code) within `limit`: the code; -1 otherwise.
    int exitCode(std::chrono::milliseconds limit) {
        auto s = wait(limit);
        return s && WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
    }

    std::string output() const { return readText(out_); }
    std::string errors() const { return readText(err_); }
    bool waitForOutput(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return waitUntil([&] { return output().find(part) != std::string::npos; }, limit);
    }

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A folder for one host's files, removed at the end.
class HostHome {
public:
    bool ok() const { return dir_.ok(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path config() const { return dir_ / "config" / "Lumetra"; }
    std::filesystem::path state() const { return dir_ / "state" / "Lumetra"; }
    std::filesystem::path log() const { return state() / "connections.log"; }

    // host.json: the defaults with `settings` over them.
    void writeSettings(const nlohmann::json& settings) const {
        std::filesystem::create_directories(config());
        ::chmod((dir_ / "config").c_str(), 0700);
        ::chmod(config().c_str(), 0700);
        std::ofstream(config() / "host.json") << settings.dump(2);
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"XDG_STATE_HOME", (dir_ / "state").string()}};
    }

    // The connection log's lines without their time stamps.
    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        std::istringstream in(readText(log()));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    size_t countLines(const std::string& prefix) const {
        size_t n = 0;
        for (auto& l : logLines()) n += l.starts_with(prefix);
        return n;
    }
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return waitUntil([&] { return countLines(prefix) > 0; }, limit);
    }

    // The host program with `extra` environment (DISPLAY, LUMETRA_TAILSCALE_DIRS, ...).
    std::unique_ptr<Child> startHost(std::vector<std::pair<std::string, std::string>> extra = {},
                                     std::vector<std::string> prefix = {}, const std::string& name = "host") const {
        auto env = environment();
        env.insert(env.end(), extra.begin(), extra.end());
        prefix.push_back(std::string(LUMETRA_BINARY_DIR) + "/LumetraHost/lumetra-host");
        return std::make_unique<Child>(prefix, env, dir_ / (name + ".out"), dir_ / (name + ".err"));
    }

private:
    TempDir dir_{"lumetra-program"};
};

// The test phone with `arguments`, its output in `dir`.
inline std::unique_ptr<Child> startPhone(const std::filesystem::path& dir, std::vector<std::string> arguments,
                                         std::vector<std::string> prefix = {}, const std::string& name = "phone") {
    prefix.push_back(std::string(LUMETRA_BINARY_DIR) + "/tools/lumetra-phone/lumetra-phone");
    prefix.insert(prefix.end(), arguments.begin(), arguments.end());
    return std::make_unique<Child>(prefix, std::vector<std::pair<std::string, std::string>>{}, dir / (name + ".out"),
                                   dir / (name + ".err"));
}

// How often `part` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t seen = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
    return seen;
}

// The real lumetra-rendezvous listening on `ip` (port chosen by the system), its files in `dir`
// named after `name`, with `extra` arguments; `prefix` may run it in a namespace. `url` is where
// it answers ("http://IP:PORT"), empty when it did not come up within 20 s.
struct RendezvousProgram {
    std::unique_ptr<Child> child;
    std::string url;
};
inline RendezvousProgram startRendezvous(const std::filesystem::path& dir, std::vector<std::string> extra = {},
                                         const std::string& name = "service", const std::string& ip = "127.0.0.1",
                                         std::vector<std::string> prefix = {}) {
    auto log = dir / (name + ".log");
    prefix.insert(prefix.end(), {LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--listen", ip + ":0", "--log",
                                 log.string()});
    prefix.insert(prefix.end(), extra.begin(), extra.end());
    RendezvousProgram service{std::make_unique<Child>(prefix, std::vector<std::pair<std::string, std::string>>{},
                                                      dir / (name + ".out"), dir / (name + ".err")),
                              ""};
    const std::string mark = "listening on " + ip + ":";
    if (!waitUntil([&] { return readText(log).find(mark) != std::string::npos; }, std::chrono::seconds(20)))
        return service;
    auto text = readText(log);
    auto at = text.find(mark) + mark.size();
    service.url = "http://" + ip + ":" + text.substr(at, text.find(' ', at) - at);
    return service;
}

// The same, handing out credentials for the TURN server `turnHost` ("ip:port") under `turnSecret`.
inline RendezvousProgram startRendezvousWithTurn(const std::filesystem::path& dir, const std::string& ip,
                                                 const std::string& turnHost, const std::string& turnSecret,
                                                 std::vector<std::string> prefix = {}) {
    auto secret = dir / "turn-secret";
    std::ofstream(secret) << turnSecret << "\n";
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return startRendezvous(dir,
                           {"--turn-secret-file", secret.string(), "--turn-realm", "lumetra.test", "--turn-host", turnHost},
                           "service", ip, std::move(prefix));
}

// ffprobe's frames of a recorded stream: width, height and key_frame of each; null when it did
// not decode.
inline nlohmann::json probeFrames(const std::filesystem::path& file) {
    std::string command = "ffprobe -v error -select_streams v:0 -show_entries frame=width,height,key_frame -of json '" +
                          file.string() + "'";
    auto probe = nlohmann::json::parse(commandOutput(command), nullptr, false);
    if (probe.is_discarded() || !probe.contains("frames")) return nullptr;
    return probe["frames"];
}

// What the phone recorded into `file` decodes from a keyframe on, every frame at the capture
// size of the last "displayInfo W x H px" it printed, and as many frames as it says it wrote.
inline ::testing::AssertionResult recordingDecodesAtAnnouncedSize(const std::filesystem::path& file,
                                                                  const std::string& phoneOutput) {
    auto at = phoneOutput.rfind("displayInfo ");
    int w = 0, h = 0;
    if (at == std::string::npos || std::sscanf(phoneOutput.c_str() + at, "displayInfo %dx%d px", &w, &h) != 2) {
        return ::testing::AssertionFailure() << "no displayInfo in " << phoneOutput;
    }
    auto frames = probeFrames(file);
    if (!frames.is_array()) return ::testing::AssertionFailure() << "the recording does not decode";
    if (frames.size() <= 10) return ::testing::AssertionFailure() << "only " << frames.size() << " frames";
    if (phoneOutput.find("recorded " + std::to_string(frames.size())) == std::string::npos) {
        return ::testing::AssertionFailure() << frames.size() << " frames decode; the phone says " << phoneOutput;
    }
    if (frames[0]["key_frame"] != 1) return ::testing::AssertionFailure() << "the first frame is no keyframe";
    for (auto& f : frames) {
        if (f["width"] != w || f["height"] != h) {
            return ::testing::AssertionFailure() << "a frame of " << f["width"] << "x" << f["height"] << ", announced "
                                                 << w << "x" << h;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace lumetra::test
