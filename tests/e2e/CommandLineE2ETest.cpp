// The programs' command lines as a user types them: lumetra-host, lumetra-host-app and
// lumetra-phone run for real, in a home of the test's own (HOME and the XDG folders inside it).
// Each case checks the exit status, what the program printed, and that it wrote no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/HostProgram.hpp"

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

}  // namespace
