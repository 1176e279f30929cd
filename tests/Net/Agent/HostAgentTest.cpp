// The pure rules of the agent's requests: how a device name is shortened and which candidates a
// session request's signed text lists.
#include <gtest/gtest.h>

#include "LumetraNet/Agent/HostAgent.hpp"

using namespace lumetra;
using nlohmann::json;

TEST(HostAgentRules, DeviceNamesAreCutAtUserPerceivedCharacters) {
    std::string seventy(70, 'a');
    EXPECT_EQ(HostAgent::firstCharacters(seventy, 100), seventy);
    EXPECT_EQ(HostAgent::firstCharacters(std::string(150, 'b'), 100), std::string(100, 'b'));
    // A family emoji (several code points joined) and an accented letter count one each.
    std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    std::string accented = "e\xCC\x81";
    std::string name;
    for (int i = 0; i < 60; ++i) name += family + accented;
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += family + accented;
    EXPECT_EQ(HostAgent::firstCharacters(name, 100), expected);
}

TEST(HostAgentRules, RequestCandidates) {
    json good1 = {{"ip", "192.0.2.1"}, {"port", 5000}, {"type", "host"}};
    json good2 = {{"ip", "198.51.100.7"}, {"port", 6000}, {"type", "srflx"}};
    json bad = {{"ip", "not an address"}, {"port", 1}, {"type", "host"}};
    struct Case {
        const char* what;
        json request;
        size_t expected;
    } cases[] = {
        {"missing", json::object(), 0},
        {"not an array", {{"candidates", "x"}}, 0},
        {"an unparsable object is left out", {{"candidates", {good1, bad, good2}}}, 2},
        {"a number among objects makes it empty", {{"candidates", {good1, 5, good2}}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(HostAgent::requestCandidates(c.request).size(), c.expected) << c.what;
}
