#pragma once
// The real lumetra-host program in its loopback test mode for a bench: a private Xvfb for the
// whole run, and per measurement a host of its own (settings and state in a folder of its own)
// with a phone that said hello and has video.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/FreePort.hpp"
#include "support/LoopbackSession.hpp"
#include "support/Settle.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"

namespace lumetra::bench {

// Starts a private Xvfb (DISPLAY is set to it) sized width x height; stops it when it goes.
class PrivateXServer {
public:
    PrivateXServer(const std::filesystem::path& dir, int width, int height)
        : script_(std::string(LUMETRA_SOURCE_DIR) + "/scripts/test-xserver"), dir_(dir / "x") {
        std::string display = test::commandLine(script_ + " start xvfb '" + dir_.string() + "'");
        if (display.empty() || display[0] != ':') {
            std::fprintf(stderr, "could not start Xvfb\n");
            return;
        }
        ::setenv("DISPLAY", display.c_str(), 1);
        // No Tailscale tool: the host listens on the loopback address only.
        ::setenv("LUMETRA_TAILSCALE_DIRS", "", 1);
        started_ = true;
        ok_ = test::setScreenMode(width, height);
        if (!ok_) std::fprintf(stderr, "could not set the screen to %dx%d\n", width, height);
    }
    ~PrivateXServer() {
        if (started_) [[maybe_unused]] int rc = std::system((script_ + " stop '" + dir_.string() + "'").c_str());
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    bool ok() const { return ok_; }

private:
    std::string script_;
    std::filesystem::path dir_;
    bool started_ = false, ok_ = false;
};

// A host program listening on 127.0.0.1, its files under `home`; `failure` says why not.
struct HostRun {
    std::unique_ptr<test::ChildProcess> host;
    std::uint16_t port = 0;
    std::string failure;
};

inline HostRun startHostProgram(const std::filesystem::path& home, const std::string& hostPath) {
    HostRun run;
    auto config = home / "config";
    std::filesystem::create_directories(config / "Lumetra");
    std::filesystem::create_directories(home / "state");
    std::filesystem::permissions(config, std::filesystem::perms::owner_all);
    std::filesystem::permissions(config / "Lumetra", std::filesystem::perms::owner_all);
    run.port = test::freeTcpPort();  // host.json needs a number, not 0
    std::ofstream(config / "Lumetra" / "host.json")
        << "{\"allowLoopbackForTesting\": true, \"rendezvous\": false, \"port\": " << run.port << "}\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    auto log = home / "host.out";
    run.host = std::make_unique<test::ChildProcess>(std::vector<std::string>{hostPath}, log.string());
    if (!run.host->started() ||
        !test::waitUntil([&] { return test::readText(log).find("listening on 127.0.0.1:" + std::to_string(run.port)) !=
                                      std::string::npos; },
                         std::chrono::seconds(10))) {
        run.failure = "the host did not start listening: " + test::readText(log);
    }
    return run;
}

}  // namespace lumetra::bench
