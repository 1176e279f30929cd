// The controller's published state: server events, the recent-events list, the pairing link,
// its countdown and the review link; the QR of a link read back by zbarimg.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraHost/App/Controller/HostState.hpp"
#include "support/Shell.hpp"

namespace lumetra {
namespace {

using namespace std::chrono_literals;

Clock::WallTime at(double seconds) {
    return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::duration<double>(seconds)));
}

void applyAll(HostState& state, const std::vector<ServerEvent>& events) {
    for (auto& e : events) {
        if (auto line = hoststate::apply(state, e)) hoststate::addEvent(state, *line, at(1'800'000'000));
    }
}

std::string eventText(const std::string& line) { return line.substr(line.find(' ') + 1); }

TEST(HostState, SevenEventsLeaveTheSixNewestNewestFirst) {
    HostState state;
    for (int i = 1; i <= 7; ++i) applyAll(state, {serverevent::Rejected{"p" + std::to_string(i)}});
    ASSERT_EQ(state.recentEvents.size(), 6u);
    EXPECT_EQ(eventText(state.recentEvents.front()), "已拒绝：p7");
    EXPECT_EQ(eventText(state.recentEvents.back()), "已拒绝：p2");
    EXPECT_EQ(state.recentEvents.front().substr(0, state.recentEvents.front().find(' ')),
              hoststate::shortLocalTime(at(1'800'000'000)));
}

TEST(HostState, AnOlderSessionEndingLeavesTheNewerOneConnected) {
    HostState state;
    applyAll(state, {serverevent::SessionStarted{"A"}, serverevent::SessionStarted{"B"}, serverevent::Stats{"60 fps"},
                     serverevent::SessionEnded{"A", "另一台设备已连接"}});
    EXPECT_EQ(state.connectedPeer, "B");
    EXPECT_EQ(state.stats, "60 fps");
    EXPECT_EQ(state.iconName(), "dot.radiowaves.left.and.right");
    EXPECT_EQ(eventText(state.recentEvents.front()), "已断开：A（另一台设备已连接）");

    applyAll(state, {serverevent::SessionEnded{"B", std::nullopt}});
    EXPECT_FALSE(state.connectedPeer);
    EXPECT_EQ(state.stats, "");
    EXPECT_EQ(state.iconName(), "display");
    EXPECT_EQ(eventText(state.recentEvents.front()), "已断开：B");
}

TEST(HostState, StatusEventsChangeValuesWithoutEventLines) {
    HostState state;
    applyAll(state, {serverevent::Listening{"100.64.0.7:7420"}, serverevent::Rendezvous{"h-1"},
                     serverevent::AllowedLogins{{"a@x", "b@x"}}});
    EXPECT_EQ(state.listeningAddress, "100.64.0.7:7420");
    EXPECT_EQ(state.rendezvousID, "h-1");
    EXPECT_EQ(state.allowedLogins, (std::vector<std::string>{"a@x", "b@x"}));
    applyAll(state, {serverevent::Listening{std::nullopt}, serverevent::Rendezvous{std::nullopt}});
    EXPECT_FALSE(state.listeningAddress);
    EXPECT_FALSE(state.rendezvousID);
    EXPECT_TRUE(state.recentEvents.empty());
}

// Under the remote row: why the service has not registered this computer, from the agent's own
// text, and which setting names the service; nothing once it registers or with the service off.
TEST(HostState, RendezvousCauseWhileNotRegistered) {
    struct Case {
        const char* name;
        std::vector<ServerEvent> events;
        std::string url;
        bool rendezvous;
        std::optional<std::string> cause;
    } cases[] = {
        {"before any attempt ended", {}, "", true, std::nullopt},
        {"a name that does not resolve, built-in address",
         {serverevent::Rendezvous{std::nullopt, "cannot resolve rendezvous.lumetra.invalid: Host not found (authoritative)"}},
         "", true,
         "找不到会合服务：域名 rendezvous.lumetra.invalid 解析不了。host.json 的 \"rendezvousURL\" 还没填，用的是内置地址；"
         "要远程连接，请填上自己运行的会合服务"},
        {"nothing listens on the port",
         {serverevent::Rendezvous{std::nullopt, "cannot connect to 127.0.0.1:9: Connection refused"}},
         "http://127.0.0.1:9", true,
         "连不上会合服务 127.0.0.1:9（Connection refused）。会合服务由 host.json 的 \"rendezvousURL\" 指定"},
        {"any other end, verbatim",
         {serverevent::Rendezvous{std::nullopt, "the rendezvous service refused this computer's key"}},
         "https://rv.example.invalid", true,
         "会合服务没有登记这台电脑：the rendezvous service refused this computer's key。会合服务由 host.json 的 \"rendezvousURL\" 指定"},
        {"registered after a failure",
         {serverevent::Rendezvous{std::nullopt, "cannot connect to 127.0.0.1:9: Connection refused"},
          serverevent::Rendezvous{"h-1"}},
         "", true, std::nullopt},
        {"lost again: the new end shows",
         {serverevent::Rendezvous{"h-1"}, serverevent::Rendezvous{std::nullopt, "connection closed: end of stream"}},
         "http://127.0.0.1:9", true,
         "会合服务没有登记这台电脑：connection closed: end of stream。会合服务由 host.json 的 \"rendezvousURL\" 指定"},
        {"remote connection off",
         {serverevent::Rendezvous{std::nullopt, "cannot connect to 127.0.0.1:9: Connection refused"}},
         "", false, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostState state;
        HostConfig config;
        config.rendezvousURL = c.url;
        config.rendezvous = c.rendezvous;
        applyAll(state, c.events);
        EXPECT_EQ(hoststate::rendezvousCause(state, config), c.cause);
        EXPECT_TRUE(state.recentEvents.empty());
    }
}

// A QR that pairs only through a service this run never reached says so; one that a phone on
// Tailscale can use, or whose service has been reached, does not.
TEST(HostState, PairingQRNoteOnlyWhenTheServiceWasNeverReached) {
    struct Case {
        const char* name;
        bool onlyRemote;
        std::vector<ServerEvent> events;
        bool note;
    } cases[] = {
        {"remote only, never reached", true, {serverevent::Rendezvous{std::nullopt, "cannot connect to x:1: refused"}}, true},
        {"remote only, no attempt ended yet", true, {}, true},
        {"remote only, reached and lost since", true, {serverevent::Rendezvous{"h-1"}, serverevent::Rendezvous{std::nullopt}}, false},
        {"with a Tailscale address", false, {}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostState state;
        state.pairingQR = QrImage{};
        state.pairingOnlyRemote = c.onlyRemote;
        applyAll(state, c.events);
        auto note = hoststate::pairingQRNote(state, HostConfig{});
        EXPECT_EQ(note.has_value(), c.note);
        if (note) {
            EXPECT_EQ(*note, "这台电脑还没连上过会合服务，这个二维码现在配不上（原因见上面「远程连接」）");
        }
        state.pairingQR.reset();
        EXPECT_FALSE(hoststate::pairingQRNote(state, HostConfig{}));
    }
}

TEST(HostState, OnboardingUntilBothChecksPassAndAPhoneIsPaired) {
    HostState state;
    state.screenRecordingGranted = state.accessibilityGranted = true;
    EXPECT_TRUE(state.needsOnboarding());
    state.pairedDevices.push_back({"dev-1", "iPhone", Bytes(32, 1), at(0), std::nullopt});
    EXPECT_FALSE(state.needsOnboarding());
    state.accessibilityGranted = false;
    EXPECT_TRUE(state.needsOnboarding());
}

TEST(HostState, CountdownTruncatesAndStopsAtZero) {
    struct Case {
        double remaining;
        const char* text;
    } cases[] = {{299.7, "4:59"}, {61, "1:01"}, {9, "0:09"}, {0.4, "0:00"}, {-2, "0:00"}};
    for (auto& c : cases) {
        EXPECT_EQ(hoststate::countdown(at(1000 + c.remaining), at(1000)), c.text) << c.remaining;
    }
    EXPECT_EQ(hoststate::pairingCountdownText(at(1061), at(1000)), "用 iPhone 相机或 Lumetra 扫码配对，1:01 内有效，只能用一次");
}

PairingLink tailscaleLink(std::string name = "Studio") {
    PairingLink link;
    link.hostName = std::move(name);
    link.address = "100.64.0.7";
    link.port = 7420;
    link.pairingID = "pair-0123456789abcdef";
    link.key = Bytes(32, 7);
    return link;
}

RemotePairingLink remoteLink() {
    return RemotePairingLink{RemoteHost{"host-1", Bytes(32, 3), boost::urls::url("https://rendezvous.invalid/"), "Studio"},
                             Bytes(32, 9)};
}

std::vector<std::string> itemNames(const std::string& url) {
    std::vector<std::string> names;
    auto query = url.substr(url.find('?') + 1);
    size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        auto item = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        names.push_back(item.substr(0, item.find('=')));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

TEST(PairingLinkText, ItemsFromEitherSourceWithNameOnce) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(itemNames(hoststate::pairingLinkText(tailscaleLink(), std::nullopt)), (Names{"name", "addr", "port", "id", "key"}));
    EXPECT_EQ(itemNames(hoststate::pairingLinkText(tailscaleLink(), remoteLink())),
              (Names{"name", "addr", "port", "id", "key", "v", "host", "fp", "code", "rv"}));
    EXPECT_EQ(itemNames(hoststate::pairingLinkText(std::nullopt, remoteLink())), (Names{"v", "name", "host", "fp", "code", "rv"}));
    EXPECT_TRUE(hoststate::pairingLinkText(tailscaleLink(), std::nullopt).starts_with("lumetra://pair?name=Studio&"));
}

TEST(PairingLinkText, ReviewLinkNeedsA32ByteCodeAndARemoteHost) {
    RemoteHost host{"host-1", Bytes(32, 3), boost::urls::url("https://rendezvous.invalid/"), "Studio"};
    HostConfig config;
    struct Case {
        std::string code;
        bool remote;
        bool link;
    } cases[] = {{base64URLEncodedString(Bytes(32, 5)), true, true},
                 {base64URLEncodedString(Bytes(32, 5)), false, false},
                 {base64URLEncodedString(Bytes(31, 5)), true, false},
                 {base64URLEncodedString(Bytes(33, 5)), true, false},
                 {"not base64url!", true, false},
                 {"", true, false}};
    for (auto& c : cases) {
        config.reviewPairingCode = c.code;
        auto link = hoststate::reviewPairingLink(config, c.remote ? std::optional(host) : std::nullopt);
        EXPECT_EQ(link.has_value(), c.link) << c.code;
        if (link) {
            EXPECT_EQ(itemNames(*link), (std::vector<std::string>{"v", "name", "host", "fp", "code", "rv"}));
        }
    }
}

// What a phone's camera reads off the code is exactly the link, and the link gives the host
// name back unchanged, reserved characters and all.
TEST(PairingQR, ZbarimgReadsTheLinkBack) {
    auto dir = std::filesystem::temp_directory_path() / ("lumetra-app-qr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (std::string name : {"Studio", "A&B#C=D+E %20 李的电脑"}) {
        auto link = hoststate::pairingLinkText(tailscaleLink(name), remoteLink());
        auto image = qrImage(link, 240);
        ASSERT_TRUE(image);
        auto png = image->png();
        auto file = dir / "qr.png";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
        auto read = test::commandOutput("zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null");
        while (!read.empty() && read.back() == '\n') read.pop_back();
        EXPECT_EQ(read, link);
        auto parsed = PairingLink::parse(read);
        ASSERT_TRUE(parsed) << read;
        EXPECT_EQ(parsed->hostName, name);
        EXPECT_EQ(parsed->key, Bytes(32, 7));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumetra
