#pragma once
// The Tailscale tool stand-in (tests/fixtures/tailscale/tailscale) copied into a fresh folder of
// its own, with LUMETRA_TAILSCALE_DIRS pointing there. Write answers and modes before the run.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.hpp"

namespace lumetra::test {

class FakeTailscale {
public:
    FakeTailscale() {
        namespace fs = std::filesystem;
        fs::path fixtures = fs::path(LUMETRA_SOURCE_DIR) / "tests/fixtures/tailscale";
        fs::copy_file(fixtures / "tailscale", dir_ / "tailscale");
        fs::copy_file(fixtures / "status.json", dir_ / "status.json");
        ::setenv("LUMETRA_TAILSCALE_DIRS", dir_.path().c_str(), 1);
    }
    ~FakeTailscale() {
        ::unsetenv("LUMETRA_TAILSCALE_DIRS");
    }
    FakeTailscale(const FakeTailscale&) = delete;
    FakeTailscale& operator=(const FakeTailscale&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }

    static std::string fixture(const std::string& name) {
        return readText(std::filesystem::path(LUMETRA_SOURCE_DIR) / "tests/fixtures/tailscale" / name);
    }
    // The phone's whois answer with its login and node name swapped for the given ones.
    static std::string whoisFor(const std::string& login, const std::string& node) {
        auto json = fixture("whois-phone.json");
        replace(json, "\"LoginName\": \"alice@example.com\"", "\"LoginName\": \"" + login + "\"");
        replace(json, "\"ComputedName\": \"alices-iphone\"", "\"ComputedName\": \"" + node + "\"");
        return json;
    }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name) << content;
    }
    void remove(const std::string& name) const { std::filesystem::remove(dir_ / name); }
    void setWhois(const std::string& address, const std::string& json) const { write("whois-" + address + ".json", json); }
    void setWhoisMode(const std::string& address, const std::string& mode) const {
        write("whois-" + address + ".mode", mode);
    }
    void setStatus(const std::string& json) const { write("status.json", json); }
    void setStatusMode(const std::string& mode) const { write("status.mode", mode); }
    // Each call as "TAILSCALE_BE_CLI=<value> <arguments>", one a line.
    std::string calls() const { return readText(dir_ / "calls"); }

private:
    static void replace(std::string& s, const std::string& from, const std::string& to) {
        auto at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), to);
    }
    TempDir dir_{"lumetra-fake-tailscale"};
};

}  // namespace lumetra::test
