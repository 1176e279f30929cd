// What the programs warn of at start about their settings files: host.json as the host loads
// it, and the rendezvous service's --config file. A misspelt key is named with the key it most
// resembles; a file holding a secret that others can read is named with its mode; a value the
// host replaces is named with the range it takes and what it uses instead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraRendezvous/ServiceSettings.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;

namespace {

class SettingsWarnings : public test::TempHome {};

TEST_F(SettingsWarnings, EachUnknownKeyAndEachOpenSecretIsNamed) {
    struct Case {
        const char* what;
        bool service;  // the rendezvous service's file, else host.json
        std::string text;
        mode_t mode;
        std::vector<std::string> warnings;  // each a part of one warning, in order
        std::vector<std::string> panel;     // host.json's: each a part of the panel's text of one
    };
    const std::string host = (configDir() / "host.json").string();
    const std::string service = (root / "service.json").string();
    const std::vector<Case> cases = {
        {"known keys only", false, R"({"port": 7500, "liveActivity": {"sandbox": false}})", 0644, {}, {}},
        {"misspelt keys", false, R"({"rendezvousUrl": "https://x.example", "prot": 7500})", 0600,
         {host + ": unknown key \"prot\" is ignored; did you mean \"port\"?",
          host + ": unknown key \"rendezvousUrl\" is ignored; did you mean \"rendezvousURL\"?"},
         {host + "：不认识的设置 \"prot\"，已忽略；是不是想写 \"port\"？",
          host + "：不认识的设置 \"rendezvousUrl\"，已忽略；是不是想写 \"rendezvousURL\"？"}},
        {"a nested key, and one like none", false, R"({"liveActivity": {"pollSecond": 3}, "colour": "red"})", 0600,
         {host + ": unknown key \"colour\" is ignored\n",
          host + ": unknown key \"liveActivity.pollSecond\" is ignored; did you mean \"liveActivity.pollSeconds\"?"},
         {host + "：不认识的设置 \"colour\"，已忽略\n",
          host + "：不认识的设置 \"liveActivity.pollSecond\"，已忽略；是不是想写 \"liveActivity.pollSeconds\"？"}},
        {"review code open to others", false, R"({"reviewPairingCode": "abc"})", 0644,
         {host + " holds a secret and other users can read it (mode 0644); make it private with: chmod 600"},
         {host + " 里有审核配对码，别的用户也能读（权限 0644）。改成只有自己能读：chmod 600 '" + host + "'"}},
        {"review code kept private", false, R"({"reviewPairingCode": "abc"})", 0600, {}, {}},
        {"unreadable", false, R"({"port": 7500,})", 0600,
         {host + " does not decode: not valid JSON; moved it to " + host + ".unreadable"},
         {host + " 读不懂（not valid JSON），已改名为 " + host + ".unreadable，这次用默认设置运行"}},
        {"port 0", false, R"({"port": 0})", 0600, {host + ": port 0 is out of range (1 to 65535); using 7420"},
         {host + "：port 的值 0 超出范围（1 到 65535），改用 7420"}},
        {"a port too large", false, R"({"port": 70000})", 0600,
         {host + " does not decode: port is not a whole number from 1 to 65535; moved it to " + host + ".unreadable"},
         {host + " 读不懂（port is not a whole number from 1 to 65535），已改名为 " + host + ".unreadable"}},
        {"rates out of range", false, R"({"bitrateMbps": -3, "maxFrameRate": 100000})", 0600,
         {host + ": bitrateMbps -3.0 is out of range (0.5 to 500.0); using 0.5",
          host + ": maxFrameRate 100000 is out of range (1 to 240); using 240"},
         {host + "：bitrateMbps 的值 -3.0 超出范围（0.5 到 500.0），改用 0.5",
          host + "：maxFrameRate 的值 100000 超出范围（1 到 240），改用 240"}},
        {"a folder in the file's place", false, "", 0700,
         {host + " is not a regular file; moved it to " + host + ".unreadable"},
         {host + " 不是普通文件，已改名为 " + host + ".unreadable，这次用默认设置运行"}},
        {"service: misspelt secret", true, R"({"turnSecrt": "s3cret", "listen": "127.0.0.1:9"})", 0600,
         {service + ": unknown key \"turnSecrt\" is ignored; did you mean \"turnSecret\"?"}, {}},
        {"service: secret open to others", true, R"({"turnSecret": "s3cret"})", 0640,
         {service + " holds a secret and other users can read it (mode 0640)"}, {}},
        {"service: no secret, any mode", true, R"({"listen": "127.0.0.1:9"})", 0644, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& path = c.service ? service : host;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (c.text.empty()) {
            std::filesystem::remove(path);
            std::filesystem::create_directory(path);
        } else {
            writeText(path, c.text);
        }
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::vector<std::string> warnings, panel;
        if (c.service) {
            rendezvous::ServiceSettings settings;
            ASSERT_EQ(rendezvous::ServiceSettings::parse({"--config", path}, settings), "");
            warnings = settings.warnings;
        } else {
            std::vector<HostConfig::Warning> found;
            (void)HostConfig::load(&found);
            for (const auto& warning : found) {
                warnings.push_back(warning.text);
                panel.push_back(warning.panelText);
            }
        }
        ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
        for (size_t i = 0; i < warnings.size(); ++i)
            EXPECT_NE((warnings[i] + "\n").find(c.warnings[i]), std::string::npos) << warnings[i];
        ASSERT_EQ(panel.size(), c.panel.size()) << ::testing::PrintToString(panel);
        for (size_t i = 0; i < panel.size(); ++i) EXPECT_NE((panel[i] + "\n").find(c.panel[i]), std::string::npos) << panel[i];
        std::error_code ignored;
        std::filesystem::remove_all(host + ".unreadable", ignored);
    }
}

}  // namespace
