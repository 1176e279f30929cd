// The pure rules of the agent's requests: how a device name is shortened and which candidates a
// session request's signed text lists.
#include <gtest/gtest.h>

#include <algorithm>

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

TEST(HostAgentRules, ACutListKeepsThePhonesReflexiveAndRelayCandidates) {
    // A phone with many interfaces lists its host addresses first and its reflexive one last.
    json list = json::array();
    for (int i = 1; i <= 20; ++i) list.push_back({{"ip", "10.0.0." + std::to_string(i)}, {"port", 5000}, {"type", "host"}});
    list.push_back({{"ip", "203.0.113.9"}, {"port", 7000}, {"type", "relay"}});
    list.push_back({{"ip", "198.51.100.7"}, {"port", 6000}, {"type", "srflx"}});
    auto kept = HostAgent::sessionCandidates({{"candidates", list}});
    ASSERT_EQ(kept.size(), HostAgent::maxCandidates);
    std::vector<std::string> types;
    for (const auto& c : kept) types.push_back(c.type);
    EXPECT_NE(std::find(types.begin(), types.end(), "srflx"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "relay"), types.end());
    // The host candidates that stay keep their order.
    std::vector<std::string> hosts;
    for (const auto& c : kept)
        if (c.type == "host") hosts.push_back(c.json()["ip"]);
    ASSERT_EQ(hosts.size(), HostAgent::maxCandidates - 2);
    for (size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], "10.0.0." + std::to_string(i + 1));
}
