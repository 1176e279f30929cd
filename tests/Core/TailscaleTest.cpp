#include <gtest/gtest.h>

#include "LumetraCore/AccessPolicy.hpp"
#include "LumetraCore/Tailnet.hpp"
#include "LumetraCore/TailscalePath.hpp"
#include "LumetraCore/TailscaleWhois.hpp"

using namespace lumetra;

TEST(Tailnet, TailscaleIPv4) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"100.64.0.1", true},        {"100.127.255.255", true}, {"100.100.100.100", true},
        {"100.064.0.1", true},       {"+100.64.0.1", true},     {"100.64.-0.1", true},
        {"100.63.255.255", false},   {"100.128.0.1", false},    {"10.64.0.1", false},
        {"100.64.0.256", false},     {"100.64.0", false},       {"100.64.0.1.", false},
        {".100.64.0.1", false},      {"100.64..1", false},      {"100.64.0.1.2", false},
        {"100.64. 0.1", false},      {"100.64.0.1 ", false},    {"100.64.-1.1", false},
        {"100.64.+.1", false},       {"100.64.0x1.1", false},   {"", false},
        {"fd7a:115c:a1e0::1", false}, {"100.64.0000000000001.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Tailnet::isTailscaleIPv4(c.text), c.accepted) << c.text;
}

TEST(Tailnet, Loopback) {
    for (const char* yes : {"::1", "127.0.0.1", "127.255.1.2", "127.anything"}) EXPECT_TRUE(Tailnet::isLoopback(yes)) << yes;
    for (const char* no : {"localhost", "128.0.0.1", "::ffff:127.0.0.1", "127", "", "0:0:0:0:0:0:0:1"})
        EXPECT_FALSE(Tailnet::isLoopback(no)) << no;
}

TEST(TailscaleWhois, ReadsTheAnswer) {
    struct Case {
        const char* json;
        TailscaleWhois expected;
    };
    const Case cases[] = {
        // A real answer's shape, trimmed: extra keys are ignored.
        {R"({"Node":{"ID":1,"Name":"mac-mini.tail1234.ts.net.","ComputedName":"mac-mini",
             "Hostinfo":{"OS":"macOS","Hostname":"Mac mini"},"Addresses":["100.64.0.7/32"]},
             "UserProfile":{"ID":2,"LoginName":"amy@example.com","DisplayName":"Amy"},"CapMap":{}})",
         {"amy@example.com", "mac-mini", "macOS"}},
        // A present but empty ComputedName wins over Name.
        {R"({"Node":{"Name":"phone.tail.ts.net.","ComputedName":""},"UserProfile":{"LoginName":"a"}})", {"a", "", {}}},
        // Without ComputedName the first label of Name counts.
        {R"({"Node":{"Name":"phone.tail.ts.net."},"UserProfile":{"LoginName":"a"}})", {"a", "phone", {}}},
        {R"({"Node":{"Name":"..phone..net"},"UserProfile":{"LoginName":"a"}})", {"a", "phone", {}}},
        {R"({"Node":{"Name":"..."},"UserProfile":{"LoginName":"a"}})", {"a", "...", {}}},
        {R"({"Node":{},"UserProfile":{"LoginName":"a"}})", {"a", "", {}}},
        // Null optional keys are absent.
        {R"({"Node":{"Name":null,"ComputedName":null,"Hostinfo":null},"UserProfile":{"LoginName":"a"}})", {"a", "", {}}},
        {R"({"Node":{"Name":"n","Hostinfo":{"OS":null}},"UserProfile":{"LoginName":"a"}})", {"a", "n", {}}},
        {R"( {"Node":{"Hostinfo":{}},"UserProfile":{"LoginName":""}} )", {"", "", {}}},
    };
    for (const auto& c : cases) {
        auto whois = TailscaleWhois::parse(asBytes(c.json));
        ASSERT_TRUE(whois.ok()) << c.json << ": " << whois.error();
        EXPECT_EQ(*whois, c.expected) << c.json;
    }
}

TEST(TailscaleWhois, RefusesMalformedAnswers) {
    const char* cases[] = {
        "",
        "not json",
        "[]",
        "null",
        R"({"Node":{"Name":"n"}})",                                      // no UserProfile
        R"({"UserProfile":{"LoginName":"a"}})",                          // no Node
        R"({"Node":null,"UserProfile":{"LoginName":"a"}})",              // required key null
        R"({"Node":{},"UserProfile":{}})",                               // no LoginName
        R"({"Node":{},"UserProfile":{"LoginName":null}})",
        R"({"Node":{},"UserProfile":{"LoginName":5}})",
        R"({"Node":[],"UserProfile":{"LoginName":"a"}})",
        R"({"Node":{},"UserProfile":"a"})",
        R"({"Node":{"Name":1},"UserProfile":{"LoginName":"a"}})",        // present optional of the wrong type
        R"({"Node":{"ComputedName":true},"UserProfile":{"LoginName":"a"}})",
        R"({"Node":{"Hostinfo":"macOS"},"UserProfile":{"LoginName":"a"}})",
        R"({"Node":{"Hostinfo":{"OS":["macOS"]}},"UserProfile":{"LoginName":"a"}})",
        R"({"Node":{},"UserProfile":{"LoginName":"a"}} trailing)",
        "{\"Node\":{},\"UserProfile\":{\"LoginName\":\"\xff\"}}",        // not UTF-8
    };
    for (const char* json : cases) {
        auto whois = TailscaleWhois::parse(asBytes(json));
        EXPECT_FALSE(whois.ok()) << json;
        if (!whois.ok()) {
            EXPECT_FALSE(whois.error().empty());
        }
    }
}

TEST(AccessPolicy, Permits) {
    struct Case {
        const char* note;
        AccessPolicy policy;
        TailscaleWhois whois;
        bool admitted;
    };
    const TailscaleWhois amyOnMac{"amy@example.com", "mac-mini", "macOS"};
    const Case cases[] = {
        {"no logins admit nobody", {{}, {}}, amyOnMac, false},
        {"no logins admit nobody, whatever the nodes", {{}, {"mac-mini"}}, amyOnMac, false},
        {"listed login, any node", {{"bob@example.com", "amy@example.com"}, {}}, amyOnMac, true},
        {"unlisted login", {{"bob@example.com"}, {}}, amyOnMac, false},
        {"login differs in case", {{"Amy@Example.COM"}, {}}, amyOnMac, true},
        {"listed login on a listed node", {{"amy@example.com"}, {"phone", "MAC-mini"}}, amyOnMac, true},
        {"listed login on an unlisted node", {{"amy@example.com"}, {"phone"}}, amyOnMac, false},
        {"unlisted login on a listed node", {{"bob@example.com"}, {"mac-mini"}}, amyOnMac, false},
        {"non-ASCII case", {{"ÅSA@ÖRE.SE"}, {"ΣΠΙΤΙ"}}, {"åsa@öre.se", "σπιτι", {}}, true},
        {"capital dotted I lowers to i and a dot", {{"İ"}, {}}, {"i\xcc\x87", "", {}}, true},
        {"a prefix is no match", {{"amy@example.co"}, {}}, amyOnMac, false},
        {"empty node name against a list", {{"amy@example.com"}, {"mac-mini"}}, {"amy@example.com", "", {}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.policy.permits(c.whois), c.admitted) << c.note;
}

TEST(TailscalePath, Describe) {
    struct Case {
        const char* note;
        const char* json;
        std::optional<std::string> expected;
    };
    const char* peers = R"({"Self":{"TailscaleIPs":["100.64.0.1"]},"Peer":{
        "nodekey:a":{"TailscaleIPs":["100.64.0.2","fd7a::2"],"CurAddr":"192.0.2.7:41641","Relay":"fra"},
        "nodekey:b":{"TailscaleIPs":["100.64.0.3"],"CurAddr":"","PeerRelay":"100.64.0.9:7777","Relay":"fra"},
        "nodekey:c":{"TailscaleIPs":["100.64.0.4"],"CurAddr":"","PeerRelay":"","Relay":"nyc"},
        "nodekey:d":{"TailscaleIPs":["100.64.0.5"],"CurAddr":"","Relay":""},
        "nodekey:e":{"TailscaleIPs":["100.64.0.6"],"CurAddr":7,"PeerRelay":null,"Relay":"sea"},
        "nodekey:f":{"TailscaleIPs":["100.64.0.8", 5],"CurAddr":"198.51.100.1:1"},
        "nodekey:g":{}}})";
    const Case cases[] = {
        {"direct", peers, "直连 192.0.2.7:41641"},
        {"peer relay", peers, "Peer Relay 100.64.0.9:7777"},
        {"DERP", peers, "中继 DERP-nyc"},
        {"nothing known", peers, "路径未知"},
        {"values of another type count as missing", peers, "中继 DERP-sea"},
        {"a peer whose address list holds a non-string is skipped", peers, std::nullopt},
        {"an address no peer holds", peers, std::nullopt},
    };
    const char* addresses[] = {"100.64.0.2", "100.64.0.3", "100.64.0.4", "100.64.0.5",
                               "100.64.0.6", "100.64.0.8", "100.64.0.77"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(TailscalePath::describe(asBytes(cases[i].json), addresses[i]), cases[i].expected) << cases[i].note;
    }
}

TEST(TailscalePath, UnusableStatusGivesNothing) {
    const char* cases[] = {
        "not json",
        "[]",
        "{}",
        R"({"Self":{"TailscaleIPs":["100.64.0.2"]}})",
        R"({"Peer":[]})",
        R"({"Peer":{}})",
        // One peer that is not an object spoils the whole list.
        R"({"Peer":{"a":{"TailscaleIPs":["100.64.0.2"],"CurAddr":"192.0.2.1:1"},"b":"x"}})",
        R"({"Peer":{"a":{"TailscaleIPs":"100.64.0.2","CurAddr":"192.0.2.1:1"}}})",
        R"({"Peer":{"a":{"TailscaleIPs":["100.64.0.20"],"CurAddr":"192.0.2.1:1"}}})",
    };
    for (const char* json : cases) EXPECT_EQ(TailscalePath::describe(asBytes(json), "100.64.0.2"), std::nullopt) << json;
}
