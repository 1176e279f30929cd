// The service's push relay as it is used: nonces held exactly as long as a replay could pass
// (on a manual clock), and the real lumetra-rendezvous forwarding to the push-service stand-in
// while one host floods it at a stalled destination. Envelopes are signed by the host's own
// relay code; the requests go over plain sockets written here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "LumetraHost/Push/PushRelay.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "LumetraRendezvous/Hub.hpp"
#include "LumetraRendezvous/ServiceChecks.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "support/ChildProcess.hpp"
#include "support/PushStandIn.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::shared_ptr<const SoftwareIdentity> newIdentity() {
    return *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Mac");
}

PushHttpRequest devicePush(const std::string& token) {
    PushHttpRequest push;
    push.url = "https://api.sandbox.push.apple.com/3/device/" + token;
    push.headers = {{"apns-topic", "com.orbelvane.lumetra.client.push-type.liveactivity"},
                    {"apns-push-type", "liveactivity"},
                    {"apns-priority", "10"}};
    push.body = R"({"aps":{}})";
    return push;
}

// A host as the relay sees it: its ID and envelopes signed now (by `clock`) with fresh nonces.
struct Sender {
    explicit Sender(Clock& clock = Clock::system())
        : relay(newIdentity(), boost::urls::url(boost::urls::parse_uri("http://127.0.0.1:1").value()), nullptr, clock) {}
    std::string envelope(const std::string& token) const {
        auto text = PushRelay::relayRequestText(devicePush(token));
        auto signedText = relay.envelope(*text);
        EXPECT_TRUE(signedText) << signedText.error();
        return signedText ? *signedText : "";
    }
    const std::string& hostID() const { return relay.hostID(); }
    PushRelay relay;
};

TEST(PushNonces, AReplayIsRefusedAsLongAsItsTimeCouldPass) {
    ManualClock signer;
    const std::int64_t t0 = 1'800'000'000;
    std::int64_t now = t0;
    rendezvous::ServiceLog log;
    rendezvous::Hub hub(log, {}, [&] { return now; });
    Sender host(signer);

    // Signed as late as the window lets it pass at t0.
    signer.setWall(Clock::WallTime(std::chrono::seconds(t0 + 120)));
    std::string late = host.envelope("abcd");
    EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), late), std::nullopt);
    struct Replay {
        std::int64_t at;
        const char* refusal;
    };
    for (auto [at, refusal] : {Replay{t0, "the nonce was used before"}, Replay{t0 + 239, "the nonce was used before"},
                               Replay{t0 + 240, "the nonce was used before"}, Replay{t0 + 241, "the envelope's time is off"}}) {
        now = at;
        EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), late), std::optional<std::string>(refusal)) << "at t0+" << at - t0;
    }

    // A clock set back by less than the memory still knows the nonces seen before.
    now = t0 + 1000;
    signer.setWall(Clock::WallTime(std::chrono::seconds(now)));
    std::string fresh = host.envelope("abce");
    EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), fresh), std::nullopt);
    now -= 100;
    EXPECT_EQ(hub.checkPushEnvelope(host.hostID(), fresh), std::optional<std::string>("the nonce was used before"));
}

TEST(PushNonces, WhatIsKeptIsWhatCouldStillBeReplayed) {
    rendezvous::NonceMemory memory(240);
    // One a second for an hour: no more than the last 241 seconds' are kept.
    for (std::int64_t t = 0; t < 3600; ++t) ASSERT_TRUE(memory.use("n" + std::to_string(t), t));
    EXPECT_LE(memory.size(), 241u);
    EXPECT_FALSE(memory.use("n3359", 3599));
    EXPECT_TRUE(memory.use("n3358", 3599));
    // The clock set back a day: nonces seen "tomorrow" cannot come back with a passing time and go.
    const std::int64_t back = 3600 - 86400;
    EXPECT_TRUE(memory.use("after", back));
    EXPECT_EQ(memory.size(), 1u);
    EXPECT_FALSE(memory.use("after", back + 240));
}

// One HTTP/1.1 request on its own connection, its answer read when the test asks.
class Post {
public:
    Post(int port, const std::string& path, const std::string& body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    ~Post() { ::close(fd_); }
    Post(const Post&) = delete;
    Post& operator=(const Post&) = delete;

    // Status and body, once the service has answered and closed; none if it has not by then.
    std::optional<std::pair<int, json>> answer(std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (!closed_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) closed_ = true;
            else received_.append(buffer, static_cast<size_t>(n));
        }
        auto space = received_.find(' ');
        auto bodyAt = received_.find("\r\n\r\n");
        if (space == std::string::npos || bodyAt == std::string::npos) return std::pair<int, json>{0, received_};
        return std::pair<int, json>{std::atoi(received_.c_str() + space + 1),
                                    json::parse(received_.substr(bodyAt + 4), nullptr, false)};
    }

private:
    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

class PushRelayService : public testing::Test {
protected:
    void SetUp() override {
        certs = test::TestCertificates::make(dir.path(), {"api.sandbox.push.apple.com"});
        key = test::TeamKey::make(dir.path(), "RVKEY00001");
        ASSERT_TRUE(certs.ok && key.ok);
        standIn = std::make_unique<test::PushStandIn>(dir / "apns", certs, key,
                                                      test::PushStandIn::Options{"RVTEAM0001", "RVKEY00001", "com.orbelvane.lumetra.client"});
        ASSERT_GT(standIn->port(), 0);
    }

    void start(const json& limits) {
        json config = {{"apnsKeyFile", key.p8.string()},   {"apnsKeyID", "RVKEY00001"},
                       {"apnsTeamID", "RVTEAM0001"},       {"apnsConnectTo", "127.0.0.1:" + std::to_string(standIn->port())},
                       {"apnsCAFile", certs.ca.string()}, {"log", (dir / "service.log").string()}};
        config.update(limits);
        test::writeText(dir / "service.json", config.dump());
        service = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--config",
                                     (dir / "service.json").string(), "--listen", "127.0.0.1:0"},
            (dir / "service.out").string());
        const std::string marker = "listening on 127.0.0.1:";
        ASSERT_TRUE(test::waitUntil([&] { return log().find(marker) != std::string::npos; }, 10s)) << test::readText(dir / "service.out");
        port = std::atoi(log().c_str() + log().find(marker) + marker.size());
    }
    std::string log() const { return test::readText(dir / "service.log"); }
    std::unique_ptr<Post> post(const Sender& host, const std::string& token) {
        return std::make_unique<Post>(port, "/v1/apns/" + host.hostID(), host.envelope(token));
    }

    test::TempDir dir{"lmpush-relay"};
    test::TestCertificates certs;
    test::TeamKey key;
    std::unique_ptr<test::PushStandIn> standIn;
    std::unique_ptr<test::ChildProcess> service;
    int port = 0;
};

TEST_F(PushRelayService, BadLimitsKeepTheServiceFromStarting) {
    for (json bad : {json{{"apnsQueueLimit", 0}}, json{{"apnsHostLimit", -1}}, json{{"apnsHostLimit", "8"}},
                     json{{"apnsQueueLimit", 1.5}}, json{{"apnsQueueLimit", 100001}}}) {
        test::writeText(dir / "bad.json", bad.dump());
        test::ChildProcess program({LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--config", (dir / "bad.json").string(),
                                    "--listen", "127.0.0.1:0"},
                                   (dir / "bad.out").string());
        auto status = program.stop(0, 10s);  // signal 0: only waits for the exit
        ASSERT_TRUE(status) << bad.dump();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << bad.dump();
        EXPECT_NE(test::readText(dir / "bad.out").find(bad.begin().key() + "\" must be a whole number"), std::string::npos)
            << test::readText(dir / "bad.out");
    }
}

TEST_F(PushRelayService, AFloodAtAStalledDestinationHoldsBackNoOtherHost) {
    standIn->plan(json::array({{{"id", "stall"}, {"match", "/3/device/dead"}, {"status", 200}, {"hold", "never"}}}));
    start({{"apnsQueueLimit", 6}, {"apnsHostLimit", 3}});
    Sender flooder, other, third, fourth;

    // The flooder's first three reach the stalled destination and stay there; the rest are
    // turned away at once.
    std::vector<std::unique_ptr<Post>> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(post(flooder, "dead0" + std::to_string(i)));
    ASSERT_TRUE(standIn->waitForRequests(3, 15s));
    for (int i = 3; i < 8; ++i) {
        auto answer = post(flooder, "dead0" + std::to_string(i))->answer(15s);
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->first, 429);
        EXPECT_EQ(answer->second, json({{"error", "too many pushes in flight for this host"}}));
    }

    // Another host's push goes through meanwhile, answered by the push service.
    auto through = post(other, "b0b0")->answer(15s);
    ASSERT_TRUE(through);
    EXPECT_EQ(through->first, 200);
    EXPECT_EQ(through->second["status"], 200);
    EXPECT_EQ(standIn->requestsTo("/3/device/dead").size(), 3u);
    for (auto& each : stalled) EXPECT_FALSE(each->answer(0ms));

    // A second flooder fills what the relay holds: then everyone gets 503, logged once.
    for (int i = 0; i < 3; ++i) stalled.push_back(post(third, "dead1" + std::to_string(i)));
    ASSERT_TRUE(standIn->waitForRequests(7, 15s));
    for (auto* host : {&fourth, &other}) {
        auto busy = post(*host, "b0b1")->answer(15s);
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->first, 503);
        EXPECT_EQ(busy->second, json({{"error", "the push relay is busy"}}));
    }
    auto lines = log();
    size_t full = 0;
    for (auto at = lines.find("push relay full"); at != std::string::npos; at = lines.find("push relay full", at + 1)) ++full;
    EXPECT_EQ(full, 1u) << lines;

    // The service still stops cleanly with pushes held at the push service.
    auto status = service->stop(SIGTERM, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
