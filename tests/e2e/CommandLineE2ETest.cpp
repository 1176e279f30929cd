// The programs' command lines as a user types them: lumetra-host, lumetra-host-app and
// lumetra-phone run for real, in a home of the test's own (HOME and the XDG folders inside it).
// Each case checks the exit status, what the program printed, and that it wrote no file. The
// phone's pairing also saves its device file where that fails, against a peer that pairs it.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraCore/PairingLink.hpp"
#include "e2e/HostProgram.hpp"
#include "support/FreePort.hpp"
#include "support/SmallDisk.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Case {
    const char* program;  // under the build folder
    std::vector<std::string> arguments;
    int status;
    std::string output;  // a part of standard output ("" : none needed)
    std::string errors;  // a part of standard error
    std::vector<std::pair<std::string, std::string>> environment = {};
};

const std::string host = "LumetraHost/lumetra-host";
const std::string app = "LumetraHost/lumetra-host-app";
const std::string phone = "tools/lumetra-phone/lumetra-phone";
const std::string service = "LumetraRendezvous/lumetra-rendezvous";

// A device file of a remote pairing, as `pair` writes it.
const char* remoteDevice = R"({"remoteHost": {"hostID": "h-1", "fingerprint": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  "rendezvous": "https://127.0.0.1:9/", "name": "Desk"}, "phoneKey": "phone.key"})";

std::vector<fs::path> filesUnder(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CommandLineE2E, EachProgramSaysWhatItTakesAndWritesNothingForIt) {
    const std::vector<Case> cases = {
        {host.c_str(), {"--help"}, 0, "usage: lumetra-host [--help | --version]", ""},
        {host.c_str(), {"-h"}, 0, "LUMETRA_LOG_STDERR", ""},
        {host.c_str(), {"--help"}, 0, "$XDG_CONFIG_HOME/Lumetra (default ~/.config/Lumetra)", ""},
        {host.c_str(), {"--version"}, 0, "lumetra-host ", ""},
        {host.c_str(), {"--port", "7500"}, 2, "", "lumetra-host: unexpected arguments: --port 7500\nusage: lumetra-host"},
        {host.c_str(), {"help"}, 2, "", "unexpected argument: help"},
        {app.c_str(), {"--help"}, 0, "usage: lumetra-host-app [--help | --version]", ""},
        {app.c_str(), {"--version"}, 0, "lumetra-host-app ", ""},
        {app.c_str(), {"-x"}, 2, "", "lumetra-host-app: unexpected argument: -x\nusage: lumetra-host-app"},
        // No such X server: said before the toolkit would abort.
        {app.c_str(), {}, 1, "", "lumetra-host-app: no X display: cannot open DISPLAY \":249\"", {{"DISPLAY", ":249"}}},
        {app.c_str(), {}, 1, "", "lumetra-host-app: no X display: DISPLAY is not set", {{"DISPLAY", ""}}},
        {phone.c_str(), {"--help"}, 0, "lumetra-phone status --device FILE", ""},
        {phone.c_str(), {"status", "--help"}, 0, "0: online, 1: offline, 2: the service could not tell", ""},
        {phone.c_str(), {"connect", "127.0.0.1:9", "--plain", "--seconds", "abc"}, 64, "",
         "--seconds needs a number, not \"abc\""},
        {phone.c_str(), {"connect", "127.0.0.1:9", "--plain", "--density", "1.5x"}, 64, "",
         "--density needs a number, not \"1.5x\""},
        {phone.c_str(), {"connect", "--device", "missing.json"}, 64, "",
         "cannot read the device file missing.json: No such file or directory"},
        {phone.c_str(), {"connect", "--device", "empty.json"}, 64, "", "the device file empty.json is empty"},
        {phone.c_str(), {"status", "--device", "missing.json"}, 64, "",
         "cannot read the device file missing.json: No such file or directory"},
        {phone.c_str(), {"connect", "127.0.0.1:9", "--plain", "--script", "missing.txt"}, 64, "",
         "cannot read the script missing.txt: No such file or directory"},
        {phone.c_str(), {"connect", "192.0.2.1:7420", "--device", "remote.json"}, 64, "",
         "the device file remote.json connects through the rendezvous service; leave out the address 192.0.2.1:7420"},
        {phone.c_str(), {"connect", "127.0.0.1:9", "--plain", "--seconds", "-5"}, 64, "",
         "--seconds must be at least 0, not \"-5\""},
        {phone.c_str(), {"connect", "127.0.0.1:9", "--plain", "--ping-every", "0"}, 64, "",
         "--ping-every must be from 0.01 to 3600, not \"0\""},
        {phone.c_str(), {"connect", "127.0.0.1:9", "--plain", "--mode", "sideways"}, 64, "",
         "--mode must be follow or mirror, not \"sideways\""},
        {phone.c_str(), {"connect", "127.0.0.1:99999", "--plain"}, 64, "",
         "the address's port must be from 1 to 65535, not \"99999\""},
        {phone.c_str(), {"connect", "127.0.0.1:0", "--plain"}, 64, "",
         "the address's port must be from 1 to 65535, not \"0\""},
        {phone.c_str(), {"connect", "127.0.0.1:x9", "--plain"}, 64, "", "the address's port needs a number, not \"x9\""},
        // A mistyped command is refused before a path is set up: none reaches the host.
        {phone.c_str(), {"connect", "--device", "remote.json", "--seconds", "abc"}, 64, "",
         "--seconds needs a number, not \"abc\""},
        {phone.c_str(), {"connect", "--device", "remote.json", "--viewport", "a", "b", "c"}, 64, "",
         "--viewport needs a number, not \"a\""},
        {phone.c_str(), {"--version"}, 0, "lumetra-phone ", ""},
        {service.c_str(), {"--version"}, 0, "lumetra-rendezvous ", ""},
        {service.c_str(), {"--help"}, 0, "lumetra-rendezvous --help | --version", ""},
        {service.c_str(), {"--bogus"}, 2, "", "lumetra-rendezvous: unknown flag --bogus\nusage: lumetra-rendezvous"},
        {service.c_str(), {"extra"}, 2, "", "lumetra-rendezvous: unknown flag extra"},
        {service.c_str(), {"--listen"}, 2, "", "lumetra-rendezvous: missing value after --listen"},
        {phone.c_str(), {"hello"}, 64, "", "unknown command hello"},
    };
    for (const auto& c : cases) {
        std::string line = c.program;
        for (auto& a : c.arguments) line += " " + a;
        SCOPED_TRACE(line);
        TempDir home("lumetra-command-line");
        std::ofstream(home / "empty.json") << "";
        std::ofstream(home / "remote.json") << remoteDevice;
        const auto before = filesUnder(home.path());

        std::vector<std::string> argv = {std::string(LUMETRA_BINARY_DIR) + "/" + c.program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto environment = c.environment;
        for (auto [name, folder] : {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "config"},
                                    std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_RUNTIME_DIR", "runtime"}})
            environment.emplace_back(name, (home / folder).string());
        if (c.environment.empty()) environment.emplace_back("DISPLAY", "");
        environment.emplace_back("WAYLAND_DISPLAY", "");  // the tray app judges the X display itself
        environment.emplace_back("QT_QPA_PLATFORM", "");
        TempDir outputs("lumetra-command-line-out");
        // In the home folder, where the phone's relative file names point.
        argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", home.string()});
        Child child(argv, environment, outputs / "out", outputs / "err");
        EXPECT_EQ(child.exitCode(20s), c.status) << child.output() << child.errors();
        EXPECT_NE(child.output().find(c.output), std::string::npos) << child.output();
        EXPECT_NE(child.errors().find(c.errors), std::string::npos) << child.errors();
        EXPECT_EQ(filesUnder(home.path()), before) << "a file was written";
    }
}

// An answer that cannot be written (a full disk, here /dev/full) is a failure, said on standard error.
TEST(CommandLineE2E, AnAnswerThatCannotBeWrittenIsAFailure) {
    for (const auto& program : {host, app, service}) {
        for (const char* ask : {"--help", "--version"}) {
            SCOPED_TRACE(program + " " + ask);
            TempDir outputs("lumetra-command-line-full");
            Child child({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", std::string(LUMETRA_BINARY_DIR) + "/" + program, ask},
                        {{"DISPLAY", ""}}, outputs / "out", outputs / "err");
            EXPECT_EQ(child.exitCode(20s), 1) << child.errors();
            EXPECT_NE(child.errors().find("cannot write"), std::string::npos) << child.errors();
        }
    }
}

// What `program --version` prints after the program's name.
std::string versionOf(const std::string& program) {
    TempDir outputs("lumetra-version");
    Child child({std::string(LUMETRA_BINARY_DIR) + "/" + program, "--version"}, {}, outputs / "out", outputs / "err");
    if (child.exitCode(20s) != 0) return "";
    const auto out = child.output();
    const auto blank = out.find(' ');
    return blank == std::string::npos ? "" : out.substr(blank + 1);
}

TEST(CommandLineE2E, ThePhoneSaysTheVersionOfTheHostItWasBuiltWith) {
    const auto version = versionOf(host);
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(versionOf(phone), version);
}

// The host's side of one pairing over plain TCP on 127.0.0.1: answers the phone's pairRequest
// with a pairResult, as a host does once it has saved the pairing.
class PairingPeer {
public:
    PairingPeer() {
        listener_ = loopbackListener(1, port_);
        if (listener_ < 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~PairingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string link() const { return PairingLink{"Desk", "127.0.0.1", std::nullopt, port_, "pair-1", Bytes(32, 7)}.url(); }
    bool paired() const { return paired_; }

private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20000) != 1) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        FrameDecoder decoder;
        char buffer[4096];
        while (!paired_) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 20000) != 1) break;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            auto messages = decoder.append(ByteView(reinterpret_cast<const std::uint8_t*>(buffer), size_t(n)));
            if (!messages) break;
            for (auto& m : *messages) {
                if (!std::holds_alternative<msg::PairRequest>(m)) continue;
                auto answer = framed(msg::PairResult{"dev-1", Bytes(32, 0xC4), "Desk"});
                paired_ = answer && ::write(fd, answer->data(), answer->size()) == ssize_t(answer->size());
            }
        }
        // Until the phone has read the answer and gone.
        pollfd closed{fd, POLLIN, 0};
        while (paired_ && ::poll(&closed, 1, 20000) == 1 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> paired_{false};
};

// A device file that cannot be written is said with its reason and ends with a failure, never
// "saved to"; a device file saved before stays as it was. Read-only and full need a small disk
// of their own (root).
TEST(CommandLineE2E, PairSavesTheDeviceFileOrSaysWhyItCouldNot) {
    enum class Disk { none, readOnly, full };
    const struct Case {
        const char* name;
        std::string save;
        Disk disk;
        int status;
        std::string errors;
    } cases[] = {
        {"a writable folder", "phone.json", Disk::none, 0, ""},
        {"a missing folder", "missing/phone.json", Disk::none, 1,
         "cannot write the device file missing/phone.json: No such file or directory"},
        {"a read-only disk", "disk/phone.json", Disk::readOnly, 1,
         "cannot write the device file disk/phone.json: Read-only file system"},
        {"a full disk", "disk/phone.json", Disk::full, 1,
         "cannot write the device file disk/phone.json: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("lumetra-phone-save");
        std::optional<SmallDisk> disk;
        const std::string earlier = "{\"deviceID\": \"earlier\"}\n";
        if (c.disk != Disk::none) {
            disk.emplace(home / "disk");
            if (!disk->ok()) {
                std::cout << "skipped " << c.name << ": needs root for a tmpfs of its own\n";
                continue;
            }
            std::ofstream(home / c.save) << earlier;
            ASSERT_TRUE(c.disk == Disk::full ? disk->fill() : disk->setReadOnly(true));
        }
        PairingPeer peer;
        TempDir outputs("lumetra-phone-save-out");
        Child child({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", home.string(),
                     std::string(LUMETRA_BINARY_DIR) + "/" + phone, "pair", peer.link(), "--plain", "--save", c.save},
                    {}, outputs / "out", outputs / "err");
        EXPECT_EQ(child.exitCode(20s), c.status) << child.output() << child.errors();
        EXPECT_TRUE(peer.paired());
        EXPECT_NE(child.errors().find(c.errors), std::string::npos) << child.errors();
        if (c.status == 0) {
            EXPECT_NE(child.output().find("paired as dev-1; saved to phone.json"), std::string::npos) << child.output();
            EXPECT_EQ(modeOf(home / c.save), 0600u);
            auto device = nlohmann::json::parse(readText(home / c.save));
            EXPECT_EQ(device["deviceID"], "dev-1");
            EXPECT_EQ(device["hostName"], "Desk");
            continue;
        }
        EXPECT_EQ(child.output().find("saved to"), std::string::npos) << child.output();
        if (c.disk == Disk::none) EXPECT_FALSE(fs::exists(home / c.save));
        else EXPECT_EQ(readText(home / c.save), earlier);
    }
}

}  // namespace
