#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>
#include <vector>

#include "LumetraHost/Common/HostConfig.hpp"
#include "Platform/Log/Log.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;
using nlohmann::json;

namespace {

class HostConfigFiles : public test::TempHome {};

std::vector<std::string> keysInFileOrder(const std::string& text, const json& object) {
    // Keys as they appear in the text, found by their quoted form followed by a colon.
    std::vector<std::pair<size_t, std::string>> found;
    for (const auto& [key, value] : object.items()) found.emplace_back(text.find("\"" + key + "\":"), key);
    std::sort(found.begin(), found.end());
    std::vector<std::string> keys;
    for (auto& [pos, key] : found) keys.push_back(key);
    return keys;
}

}  // namespace

TEST_F(HostConfigFiles, MissingFileSavesEveryKeySortedWithMode0600) {
    ::umask(022);
    HostConfig loaded = HostConfig::load();
    EXPECT_EQ(loaded, HostConfig());
    auto path = configDir() / "host.json";
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(configDir()), 0700u);

    std::string text = readText(path);
    json saved = json::parse(text);
    std::vector<std::string> top = {"allowLoopbackForTesting", "allowedLoginNames", "allowedNodeNames",
                                    "bitrateMbps", "idleTimeoutMinutes", "liveActivity", "maxFrameRate", "port",
                                    "preferHEVC", "rendezvous", "rendezvousURL", "requirePairing",
                                    "reviewPairingCode", "stunServer", "turnServer"};
    std::vector<std::string> nested = {"apnsKeyID", "apnsKeyPath", "apnsTeamID", "bundleID",
                                       "codexRecentMinutes", "idleEndMinutes", "pollSeconds", "sandbox"};
    EXPECT_EQ(keysInFileOrder(text, saved), top);
    std::string nestedText = text.substr(text.find("\"liveActivity\""));
    EXPECT_EQ(keysInFileOrder(nestedText, saved["liveActivity"]), nested);
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty printed";
    // And a second start reads it back without writing.
    EXPECT_EQ(HostConfig::decode(text).value(), HostConfig());
}

TEST_F(HostConfigFiles, OneBadKeyKeepsTheFileAndRunsOnDefaults) {
    auto path = configDir() / "host.json";
    std::string userFile = R"({"port": "7421", "bitrateMbps": 30, "allowedLoginNames": ["me@example.com"]})";
    writeText(path, userFile);
    HostConfig loaded = HostConfig::load();
    EXPECT_EQ(loaded, HostConfig());
    EXPECT_FALSE(std::filesystem::exists(path)) << "no defaults written over the user's file";
    EXPECT_EQ(readText(configDir() / "host.json.unreadable"), userFile);
    EXPECT_TRUE(logged("host.json.unreadable"));
    EXPECT_TRUE(logged("port"));
}

// What is not a small regular file is refused at once, with a log line, and runs on defaults: a
// FIFO would hang the start, /dev/zero never end. A dangling link is not replaced.
TEST_F(HostConfigFiles, NoRegularFileIsRefusedAndADanglingLinkIsKept) {
    auto path = configDir() / "host.json";
    std::filesystem::create_directories(configDir());
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* line;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
        {"device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "is not a regular file"},
        {"large", [&] { writeText(path, std::string(2 << 20, ' ')); }, "is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        c.make();
        EXPECT_EQ(HostConfig::load(), HostConfig()) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what;
    }
    std::filesystem::remove(path);
    std::filesystem::create_symlink(configDir() / "elsewhere.json", path);
    EXPECT_EQ(HostConfig::load(), HostConfig());
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_FALSE(std::filesystem::exists(configDir() / "elsewhere.json"));
    EXPECT_TRUE(logged("is a link to a missing file"));
}

TEST_F(HostConfigFiles, GoodFileIsNotRewritten) {
    auto path = configDir() / "host.json";
    writeText(path, R"({"port": 7500})");
    ::chmod(path.c_str(), 0640);
    EXPECT_EQ(HostConfig::load().port, 7500);
    EXPECT_EQ(readText(path), R"({"port": 7500})");
    EXPECT_EQ(modeOf(path), 0640u);
}

TEST_F(HostConfigFiles, OutOfRangeValuesAreClampedAndLogged) {
    writeText(configDir() / "host.json", R"({"bitrateMbps": -3, "maxFrameRate": 100000, "port": 0})");
    HostConfig loaded = HostConfig::load();
    EXPECT_EQ(loaded.bitrateMbps, HostConfig::minBitrateMbps);
    EXPECT_EQ(loaded.maxFrameRate, HostConfig::maxFrameRateLimit);
    EXPECT_EQ(loaded.port, 7420);
    EXPECT_TRUE(logged("bitrateMbps"));
    EXPECT_TRUE(logged("maxFrameRate"));
    EXPECT_TRUE(logged("port 0"));

    HostConfig big;
    big.bitrateMbps = 1e300;
    big.maxFrameRate = 0;
    EXPECT_EQ(big.clampedToLimits().bitrateMbps, HostConfig::maxBitrateMbps);
    EXPECT_EQ(big.clampedToLimits().maxFrameRate, HostConfig::minFrameRate);
    HostConfig fine;
    EXPECT_EQ(fine.clampedToLimits(), fine);
}

TEST(HostConfigDecode, PerKeyRules) {
    struct Case {
        const char* json;
        bool decodes;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"({"port": null, "liveActivity": null})", true},
        {R"({"port": 65535, "maxFrameRate": 30.0})", true},
        {R"({"unknown": [1, 2], "port": 7000})", true},
        {R"({"port": 70000})", false},
        {R"({"port": -1})", false},
        {R"({"port": "7420"})", false},
        {R"({"port": 7420.5})", false},
        {R"({"maxFrameRate": 59.9})", false},
        {R"({"preferHEVC": 1})", false},
        {R"({"bitrateMbps": "12"})", false},
        {R"({"allowedLoginNames": "me"})", false},
        {R"({"allowedLoginNames": ["me", 3]})", false},
        {R"({"liveActivity": []})", false},
        {R"({"liveActivity": {"pollSeconds": true}})", false},
        {R"([])", false},
        {R"({"port": 7420,)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostConfig::decode(c.json).ok(), c.decodes) << c.json;

    auto nullPort = HostConfig::decode(R"({"port": null})");
    EXPECT_EQ(nullPort->port, 7420);
    auto partial = HostConfig::decode(R"({"liveActivity": {"sandbox": false}})");
    HostConfig expected;
    expected.liveActivity.sandbox = false;
    EXPECT_EQ(partial.value(), expected);
}

TEST(HostConfigDecode, EncodeRoundTrips) {
    HostConfig c;
    c.port = 9000;
    c.allowedLoginNames = {"a@example.com", "b@example.com"};
    c.bitrateMbps = 7.25;
    c.maxFrameRate = 30;
    c.preferHEVC = false;
    c.rendezvousURL = "https://rv.example.net";
    c.reviewPairingCode = "AAAA";
    c.liveActivity.apnsKeyID = "KEY";
    c.liveActivity.pollSeconds = 5;
    EXPECT_EQ(HostConfig::decode(c.encode()).value(), c);
}

TEST(HostConfigDerived, RendezvousEndpoint) {
    struct Case {
        const char* setting;
        const char* expected;  // nullptr: the built-in address
    };
    const Case cases[] = {
        {"", nullptr},
        {"rv.example.net", nullptr},
        {"not a url at all", nullptr},
        {"https://rv.example.net/base", "https://rv.example.net/base"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://relay.lumetra.invalid/old", nullptr},
    };
    for (const auto& c : cases) {
        HostConfig config;
        config.rendezvousURL = c.setting;
        std::string got(config.rendezvousEndpoint().buffer());
        std::string want = c.expected ? c.expected : "https://rendezvous.lumetra.invalid";
        EXPECT_EQ(got, want) << c.setting;
    }
}

TEST(HostConfigDerived, ReviewPairingSecret) {
    // 32 bytes 0xFB 0xFF ... in base64url: 43 characters, or 44 with the "=".
    std::string code32 = "-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    struct Case {
        std::string code;
        bool hasSecret;
    };
    const Case cases[] = {
        {"", false},
        {code32, true},
        {code32 + "=", true},
        {std::string(42, 'A'), false},  // 31 bytes
        {std::string(44, 'A'), false},  // 33 bytes
        {"-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!", false},
        {"-_8AAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
    };
    for (const auto& c : cases) {
        HostConfig config;
        config.reviewPairingCode = c.code;
        auto secret = config.reviewPairingSecret();
        EXPECT_EQ(secret.has_value(), c.hasSecret) << c.code;
        if (secret) {
            EXPECT_EQ(secret->size(), 32u);
            EXPECT_EQ((*secret)[0], 0xFB);
            EXPECT_EQ((*secret)[1], 0xFF);
        }
    }
}
