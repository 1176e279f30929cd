#include <gtest/gtest.h>

#include <future>

#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "support/FakeTailscale.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::FakeTailscale;

namespace {
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}
}  // namespace

TEST(TailscaleCLI, RunsTheToolWithItsEnvironmentAndReturnsStandardOutput) {
    FakeTailscale tool;
    tool.setWhois("100.64.0.2", FakeTailscale::fixture("whois-phone.json"));
    ASSERT_EQ(TailscaleCLI::cliURL(), (tool.dir() / "tailscale").string());
    auto out = TailscaleCLI::runTailscale({"whois", "--json", "100.64.0.2"}, 5s);
    ASSERT_TRUE(out.ok()) << out.error().description();
    EXPECT_EQ(text(*out), FakeTailscale::fixture("whois-phone.json"));
    EXPECT_EQ(tool.calls(), "TAILSCALE_BE_CLI=1 whois --json 100.64.0.2\n");
}

TEST(TailscaleCLI, ErrorsCarryTheirTexts) {
    struct Case {
        const char* mode;
        const char* description;
    };
    const Case cases[] = {
        {"fail", "tailscale exited 1: backend error: not running\n"},
        {"hang", "tailscale CLI timed out"},
        {"hang-hard", "tailscale CLI timed out"},
        {"gui", "tailscale exited 0: The Tailscale GUI failed to start: connection refused\n"},
    };
    for (const auto& c : cases) {
        FakeTailscale tool;
        tool.setWhoisMode("100.64.0.2", c.mode);
        auto out = TailscaleCLI::runTailscale({"whois", "--json", "100.64.0.2"}, 300ms);
        ASSERT_FALSE(out.ok()) << c.mode;
        EXPECT_EQ(out.error().description(), c.description) << c.mode;
    }
    FakeTailscale tool;
    tool.remove("tailscale");
    EXPECT_FALSE(TailscaleCLI::cliURL());
    auto missing = TailscaleCLI::runTailscale({"status", "--json"}, 1s);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description(), "tailscale CLI not found");
}

TEST(TailscaleCLI, GuiFailureIsRetriedOnceAfterAPause) {
    FakeTailscale tool;
    tool.setStatusMode("gui-once");
    auto out = TailscaleCLI::runTailscale({"status", "--json"}, 5s);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(text(*out), FakeTailscale::fixture("status.json"));
    EXPECT_EQ(count(tool.calls(), "status --json"), 2u);

    FakeTailscale persistent;
    persistent.setStatusMode("gui");
    EXPECT_FALSE(TailscaleCLI::runTailscale({"status", "--json"}, 5s).ok());
    EXPECT_EQ(count(persistent.calls(), "status --json"), 2u);  // never a third run
}

TEST(TailscaleCLI, NonZeroExitKeepsStandardErrorEvenWithOutput) {
    FakeTailscale tool;
    tool.write("tailscale", "#!/bin/sh\nprintf partial; printf 'line one\\n\\377 two' >&2; exit 4\n");
    auto out = TailscaleCLI::runTailscaleOnce({"status"}, 5s);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, TailscaleCLIError::Kind::failed);
    EXPECT_EQ(out.error().status, 4);
    EXPECT_EQ(out.error().text, "line one\n\xEF\xBF\xBD two");
}

TEST(TailscaleCLI, OwnDNSNameFromStatus) {
    struct Case {
        const char* json;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {R"({"Self": {"DNSName": "workstation.tail1234.ts.net."}})", "workstation.tail1234.ts.net"},
        {R"({"Self": {"DNSName": "plain"}})", "plain"},
        {R"({"Self": {"DNSName": ""}})", std::nullopt},
        {R"({"Self": {"DNSName": 7}})", std::nullopt},
        {R"({"Peer": {}})", std::nullopt},
        {R"({"Self": "x"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string json(c.json);
        EXPECT_EQ(TailscaleCLI::dnsNameFromStatus(asBytes(json)), c.name) << c.json;
    }
    FakeTailscale tool;
    EXPECT_EQ(TailscaleCLI::ownDNSName(), "workstation.tail1234.ts.net");
    tool.setStatusMode("garbage");
    EXPECT_EQ(TailscaleCLI::ownDNSName(), std::nullopt);
}

TEST(TailscaleCLI, HostStrings) {
    struct Case {
        const char* host;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"100.64.0.2", "100.64.0.2"},
        {"::ffff:100.64.0.2", "100.64.0.2"},
        {"fe80::1%eth0", "fe80::1"},
        {"FD7A:115C:A1E0:0:0:0:0:2", "fd7a:115c:a1e0::2"},
        {"alices-iphone.tail1234.ts.net", "alices-iphone.tail1234.ts.net"},
        {"fe80::zz%eth0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TailscaleCLI::hostString(c.host), c.text) << c.host;
}

TEST(TailscaleCLI, AsyncRunCompletesOnTheQueue) {
    FakeTailscale tool;
    tool.setWhoisMode("100.64.0.9", "hang");
    auto queue = SerialQueue::create("test.tailscale");
    std::promise<std::string> done;
    TailscaleCLI::runTailscaleAsync({"whois", "--json", "100.64.0.9"}, 200ms, queue,
                                    [&](TailscaleCLI::Outcome out) {
                                        EXPECT_TRUE(queue->isCurrent());
                                        done.set_value(out ? "ok" : out.error().description());
                                    });
    EXPECT_TRUE(queue->syncResult([] { return true; }));  // the queue is free while the tool hangs
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "tailscale CLI timed out");
}
