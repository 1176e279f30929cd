// The real lumetra-rendezvous on 127.0.0.1, spoken to by our websocket client with real device
// keys, by a websocket peer written apart from our code (Python's standard library), by curl, and
// checked against coturn for the TURN credentials it issues.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "LumetraHost/Push/PushRelay.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "LumetraNet/Rendezvous/TurnCredentials.hpp"
#include "LumetraNet/Turn/TurnClient.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "support/ChildProcess.hpp"
#include "support/RendezvousWait.hpp"
#include "support/FreePort.hpp"
#include "support/Shell.hpp"
#include "support/TestHttps.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using test::readText;

std::shared_ptr<const SoftwareIdentity> newIdentity() {
    return *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Mac");
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class RendezvousService : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    void TearDown() override {
        service.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    // `wrapper` runs the program (prlimit, say) and must exec it in its own process.
    void start(std::vector<std::string> extra = {}, std::vector<std::string> wrapper = {}) {
        std::vector<std::string> args = wrapper;
        for (std::string each : {LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--listen", "127.0.0.1:0", "--log"})
            args.push_back(each);
        args.push_back((dir / "service.log").string());
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<test::ChildProcess>(args, (dir / "service.out").string());
        ASSERT_TRUE(waitForLog("listening on 127.0.0.1:")) << readText(dir / "service.out");
        std::string log = readText(dir / "service.log");
        auto at = log.find("listening on 127.0.0.1:") + std::string("listening on 127.0.0.1:").size();
        port = log.substr(at, log.find(' ', at) - at);
    }
    bool waitForLog(const std::string& part) {
        for (int i = 0; i < 500; ++i) {
            if (readText(dir / "service.log").find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    size_t logCount(const std::string& part) {
        std::string log = readText(dir / "service.log");
        size_t count = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
        return count;
    }
    std::string base() const { return (secure ? "https://localhost:" : "http://127.0.0.1:") + port; }
    boost::urls::url webSocket(const std::string& path) const {
        return Rendezvous::webSocketURL(boost::urls::url(boost::urls::parse_uri(base()).value()), path);
    }

    // Opens the host socket and answers the challenge; `signer` (default: the host's own) signs.
    std::shared_ptr<RendezvousSocket> registerHost(const SoftwareIdentity& host, json& answer,
                                                   const SoftwareIdentity* signer = nullptr, const std::string& name = "Studio") {
        std::string hostID = KeyFingerprint::hostID(host.publicKey());
        auto socket = RendezvousSocket::create(webSocket("v1/host/" + hostID));
        auto challenge = test::receiveFrom(*socket);
        if (!challenge || (*challenge)["type"] != "challenge" || !(*challenge)["nonce"].is_string()) {
            answer = challenge ? *challenge : json("no challenge");
            return socket;
        }
        signer = signer ? signer : &host;
        Bytes signature = *signer->signRaw(Rendezvous::hostProofMessage(hostID, (*challenge)["nonce"].get<std::string>()));
        EXPECT_TRUE(test::sendTo(*socket, {{"type", "register"}, {"publicKey", crypto::base64Encode(signer->publicKey())},
                                           {"signature", crypto::base64Encode(signature)}, {"name", name}}));
        auto reply = test::receiveFrom(*socket);
        answer = reply ? *reply : json(reply.error().description);
        return socket;
    }
    std::shared_ptr<RendezvousSocket> registeredHost(const SoftwareIdentity& host) {
        json answer;
        auto socket = registerHost(host, answer);
        EXPECT_EQ(answer, json({{"type", "registered"}}));
        return socket;
    }
    std::shared_ptr<RendezvousSocket> phoneAsking(const std::string& hostID, const json& request) {
        auto socket = RendezvousSocket::create(webSocket("v1/connect/" + hostID));
        EXPECT_TRUE(test::sendTo(*socket, {{"type", "connect"}, {"request", request}}));
        return socket;
    }
    // curl's status code and body.
    std::string http(const std::string& path, const std::string& postBody = "") {
        std::string command = "curl -s -m 5 -w ' %{http_code}' ";
        if (secure) command += "--cacert " + ca.ca.string() + " ";
        if (!postBody.empty()) {
            std::ofstream(dir / "body.json") << postBody;
            command += "-H 'content-type: application/json' --data-binary @" + (dir / "body.json").string() + " ";
        }
        return test::commandOutput(command + base() + path);
    }
    std::string online(const std::string& hostID) { return http("/v1/status/" + hostID); }
    // Our independent peer: frames in, the lines it printed out.
    std::string python(const std::string& path, const std::vector<std::string>& frames) {
        std::string command = "timeout 20 /usr/bin/python3 " LUMETRA_SOURCE_DIR "/tests/support/ws_peer.py client ws://127.0.0.1:" + port + path;
        for (const auto& f : frames) command += " '" + f + "'";
        return test::commandOutput(command);
    }

    // The broken and hostile peers of hostile_peer.py, against this service. The pinger needs
    // some 800,000 pings before the kernel's buffers are full, which a sanitizer build of the
    // service takes over a minute to read.
    std::string hostile(const std::string& mode, const std::vector<std::string>& args = {}) {
        std::string command = "timeout 150 /usr/bin/python3 " LUMETRA_SOURCE_DIR "/tests/Rendezvous/hostile_peer.py " + mode +
                              " http://127.0.0.1:" + port;
        for (const auto& a : args) command += " '" + a + "'";
        return test::commandOutput(command + " 2>&1");
    }

    test::TempDir folder{"lumetra-rvsvc"};
    std::filesystem::path dir = folder.path();
    std::unique_ptr<test::ChildProcess> service;
    std::string port;
    bool secure = false;
    test::TestCertificates ca;
};

}  // namespace

TEST_F(RendezvousService, RegistrationIsCheckedAndStatusFollowsIt) {
    start();
    auto host = newIdentity(), stranger = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    EXPECT_EQ(online(hostID), R"({"online":false} 200)");

    // Another key than the host ID's, and a signature over another nonce, are refused.
    json answer;
    auto refused = registerHost(*host, answer, stranger.get());
    EXPECT_EQ(answer["type"], "refused");
    EXPECT_FALSE(test::receiveFrom(*refused)) << "the service closes a refused socket";
    EXPECT_EQ(online(hostID), R"({"online":false} 200)");

    auto socket = registeredHost(*host);
    EXPECT_EQ(online(hostID), R"({"online":true} 200)");
    EXPECT_TRUE(waitForLog("host " + hostID + " registered (\"Studio\")"));

    // "ping" is answered "pong", which our socket swallows but counts as a frame.
    auto waiting = std::async(std::launch::async, [&] { return test::receiveFrom(*socket, 5s); });
    std::this_thread::sleep_for(100ms);
    auto before = socket->lastReceived();
    ASSERT_TRUE(test::sendTextTo(*socket, "ping"));
    for (int i = 0; i < 200 && socket->lastReceived() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(socket->lastReceived(), before);
    socket->close();
    EXPECT_FALSE(waiting.get());
    ASSERT_TRUE(waitForLog("host " + hostID + " left"));
    EXPECT_EQ(online(hostID), R"({"online":false} 200)");
    EXPECT_TRUE(http("/v1/status/NOT-A-HOST-ID").ends_with(" 404"));
}

TEST_F(RendezvousService, TheIndependentPeerGetsPongAndRegistrationWithoutASignatureFails) {
    start();
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    std::string out = python("/v1/host/" + hostID, {"wait", "text:ping", "wait",
                                                    R"(text:{"type":"register","publicKey":"AAAA","signature":"AAAA"})"});
    EXPECT_NE(out.find(R"(frame {"nonce":")"), std::string::npos) << out;
    EXPECT_NE(out.find("frame pong\n"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("type":"refused")"), std::string::npos) << out;
    EXPECT_NE(out.find("closed 1008"), std::string::npos) << out;
}

// A phone's request reaches the host unchanged; the phone hears exactly one answer; signals go
// both ways in order; the host hears when the phone leaves.
TEST_F(RendezvousService, ConnectAnswerSignalsAndLeaving) {
    start();
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto hostSocket = registeredHost(*host);
    json request = {{"purpose", "session"}, {"nonce", "bm9uY2U="}, {"future", {{"nested", {1, 2, "三"}}}}};
    auto phone = phoneAsking(hostID, request);
    auto connect = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(connect) << connect.error();
    EXPECT_EQ((*connect)["type"], "connect");
    EXPECT_EQ((*connect)["request"], request);
    std::string session = (*connect)["session"];

    json response = {{"ufrag", "abcdEFGH"}, {"password", "p"}, {"candidates", json::array()}};
    for (const char* type : {"accept", "accept", "reject"})
        ASSERT_TRUE(test::sendTo(*hostSocket, {{"type", type}, {"session", session}, {"response", {{"again", type}}}}));
    // Only the first answer counts; the host's "turn" carries nothing without a TURN secret.
    auto turn = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(turn);
    EXPECT_EQ(*turn, json({{"type", "turn"}, {"session", session}}));
    auto answer = test::receiveFrom(*phone);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json({{"type", "accepted"}, {"response", {{"again", "accept"}}}}));

    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        hostSocket->send({{"type", "signal"}, {"session", session}, {"data", {{"fromHost", i}}}}, [](Status<NetError>) {});
        phone->send({{"type", "signal"}, {"data", {{"fromPhone", i}}}}, [](Status<NetError>) {});
    }
    for (int i = 0; i < count; ++i) {
        auto atPhone = test::receiveFrom(*phone);
        ASSERT_TRUE(atPhone);
        EXPECT_EQ(*atPhone, json({{"type", "signal"}, {"data", {{"fromHost", i}}}}));
        auto atHost = test::receiveFrom(*hostSocket);
        ASSERT_TRUE(atHost);
        EXPECT_EQ(*atHost, json({{"type", "signal"}, {"session", session}, {"data", {{"fromPhone", i}}}}));
    }
    phone->close();
    auto closed = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, json({{"type", "closed"}, {"session", session}}));
}

TEST_F(RendezvousService, OfflineWhenNoHostAndWhenTheHostGoes) {
    start();
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto nobody = phoneAsking(hostID, {{"purpose", "pair"}});
    auto offline = test::receiveFrom(*nobody);
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, json({{"type", "offline"}}));

    // A waiting phone and one setting up its path both hear "offline" when the host leaves.
    auto hostSocket = registeredHost(*host);
    auto waiting = phoneAsking(hostID, {{"purpose", "pair"}});
    auto first = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(first);
    auto settingUp = phoneAsking(hostID, {{"purpose", "session"}});
    auto second = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(second);
    ASSERT_TRUE(test::sendTo(*hostSocket, {{"type", "accept"}, {"session", (*second)["session"]}, {"response", json::object()}}));
    auto accepted = test::receiveFrom(*settingUp);
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["type"], "accepted");
    hostSocket->close();
    for (auto* phone : {&waiting, &settingUp}) {
        auto gone = test::receiveFrom(**phone);
        ASSERT_TRUE(gone) << gone.error();
        EXPECT_EQ(*gone, json({{"type", "offline"}}));
    }
}

// Bad frames end only the socket that sent them; a registered host keeps working meanwhile.
TEST_F(RendezvousService, BadFramesAreRefusedWithoutHarmToOthers) {
    start();
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto hostSocket = registeredHost(*host);
    struct Case {
        std::string frame;
        const char* code;
    };
    const Case cases[] = {{"binary:0001", "closed 1003"}, {"text:[1,2]", "closed 1007"}, {"text:not json", "closed 1007"},
                          {"big:70000", "closed 1009"}};
    for (const auto& c : cases) {
        std::string asHost = python("/v1/host/" + hostID, {"wait", c.frame});
        EXPECT_NE(asHost.find(c.code), std::string::npos) << c.frame << ": " << asHost;
        std::string asPhone = python("/v1/connect/" + hostID, {c.frame});
        EXPECT_NE(asPhone.find(c.code), std::string::npos) << c.frame << ": " << asPhone;
    }
    // A phone's first message that is not a connect request is refused at once, and said so.
    for (const std::string frame : {R"(text:{"hello":1})", R"(text:{"type":"connect","purpose":"x"})",
                                    R"(text:{"type":"signal","data":{}})"}) {
        std::string asPhone = python("/v1/connect/" + hostID, {frame, "wait"});
        EXPECT_NE(asPhone.find("closed 1008"), std::string::npos) << frame << ": " << asPhone;
    }
    ASSERT_TRUE(waitForLog("expected a connect request, closing")) << readText(dir / "service.log");
    EXPECT_EQ(logCount("phone for " + hostID + ": expected a connect request, closing"), 3u) << readText(dir / "service.log");
    EXPECT_EQ(online(hostID), R"({"online":true} 200)");
    auto phone = phoneAsking(hostID, {{"purpose", "pair"}});
    auto connect = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(connect) << connect.error();
    EXPECT_EQ((*connect)["type"], "connect");
    EXPECT_NE(python("/v1/elsewhere/" + hostID, {}).find("refused"), std::string::npos);
}

TEST_F(RendezvousService, SilentSocketsAreClosed) {
    start({"--first-message-timeout", "1"});
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    EXPECT_NE(python("/v1/host/" + hostID, {"wait"}).find("closed 1008"), std::string::npos);
    EXPECT_NE(python("/v1/connect/" + hostID, {}).find("closed 1008"), std::string::npos);
    EXPECT_TRUE(waitForLog("silent for 1 s, closing"));
}

TEST_F(RendezvousService, SecureSocketsWithATestCA) {
    ca = test::TestCertificates::make(dir, {"localhost"});
    ASSERT_TRUE(ca.ok);
    secure = true;
    start({"--tls-cert", ca.certificate.string(), "--tls-key", ca.key.string()});
    ::setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    EXPECT_EQ(webSocket("v1/host/x").scheme(), "wss");
    auto hostSocket = registeredHost(*host);
    EXPECT_EQ(online(hostID), R"({"online":true} 200)");
    auto phone = phoneAsking(hostID, {{"purpose", "pair"}});
    auto connect = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(connect) << connect.error();
}

TEST_F(RendezvousService, OutsideTextsAreEscapedInTheLog) {
    start();
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    json answer;
    auto socket = registerHost(*host, answer, nullptr, "evil\n2026-01-01T00:00:00Z host quit\"");
    EXPECT_EQ(answer["type"], "registered");
    EXPECT_TRUE(waitForLog(R"(("evil\x0a2026-01-01T00:00:00Z host quit\""))"));
}

namespace {

// The push relay envelope as the host signs it.
std::string envelope(const SoftwareIdentity& identity, std::int64_t timestamp, const std::string& nonce,
                     const std::string& request, const std::string& signedRequest = "") {
    std::string hostID = KeyFingerprint::hostID(identity.publicKey());
    auto digest = crypto::sha256(asBytes(signedRequest.empty() ? request : signedRequest));
    std::string canonical = "lumetra-apns-v1|" + hostID + "|" + std::to_string(timestamp) + "|" + nonce + "|" +
                            crypto::base64Encode(digest);
    return json({{"publicKey", crypto::base64Encode(identity.publicKey())},
                 {"timestamp", timestamp},
                 {"nonce", nonce},
                 {"signature", crypto::base64Encode(*identity.signRaw(asBytes(canonical)))},
                 {"request", request}})
        .dump();
}

}  // namespace

TEST_F(RendezvousService, PushRelayChecksTheSignedEnvelope) {
    start();
    auto host = newIdentity(), other = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    std::string request = R"({"body":"{}","headers":{"apns-topic":"x"},"host":"api.push.invalid","method":"POST","path":"/3/device/t"})";
    std::string path = "/v1/apns/" + hostID;
    auto now = nowSeconds();
    EXPECT_EQ(http(path, envelope(*host, now, "bm9uY2Ux", request)), R"({"error":"this service forwards no pushes"} 503)");
    EXPECT_EQ(http(path, envelope(*host, now, "bm9uY2Ux", request)), R"({"error":"the nonce was used before"} 403)");
    EXPECT_EQ(http(path, envelope(*host, now, "bm9uY2Uy", request, request + " ")), R"({"error":"bad signature"} 403)");
    EXPECT_EQ(http(path, envelope(*host, now - 121, "bm9uY2Uz", request)), R"({"error":"the envelope's time is off"} 403)");
    EXPECT_EQ(http(path, envelope(*other, now, "bm9uY2U0", request)), R"({"error":"the key does not match the host ID"} 403)");
    EXPECT_EQ(http(path, "[]"), R"({"error":"the envelope is not a JSON object"} 403)");

    // The host's own push relay signs envelopes this service takes.
    PushRelay relay(host, boost::urls::url(boost::urls::parse_uri(base()).value()), nullptr, Clock::system());
    PushHttpRequest push;
    push.url = "https://api.push.invalid/3/device/abc";
    push.method = "POST";
    push.headers = {{"apns-topic", "dev.lumetra.phone"}, {"Authorization", "bearer x"}};
    push.body = R"({"aps":{}})";
    auto text = PushRelay::relayRequestText(push);
    ASSERT_TRUE(text);
    auto signedByHost = relay.envelope(*text);
    ASSERT_TRUE(signedByHost) << signedByHost.error();
    EXPECT_EQ(http(path, *signedByHost), R"({"error":"this service forwards no pushes"} 503)");
}

TEST_F(RendezvousService, StopsCleanlyOnSIGTERM) {
    start();
    auto host = newIdentity();
    auto hostSocket = registeredHost(*host);
    auto status = service->stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitForLog("stopping (SIGTERM)"));
    EXPECT_TRUE(waitForLog("stopped"));
    EXPECT_FALSE(test::receiveFrom(*hostSocket));
}

namespace {

// An allocation on coturn with the given credentials: "ok" or the failure.
std::string allocateWith(std::uint16_t port, const std::string& username, const std::string& credential) {
    auto queue = SerialQueue::create("dev.lumetra.path");
    auto socket = *UDPSocket::create("127.0.0.1", 0, queue);
    auto client = TurnClient::create(socket, {SocketAddress(Bytes{127, 0, 0, 1}, port)}, username, credential, queue);
    std::weak_ptr<TurnClient> weak = client;
    queue->sync([&] {
        socket->onReceive = [weak](ByteView data, const SocketAddress& from) {
            if (auto c = weak.lock()) c->handle(data, from);
        };
    });
    std::promise<Status<NetError>> promise;
    client->allocate([&](Status<NetError> s) { promise.set_value(s); });
    auto result = promise.get_future().get();
    if (result) client->release([] {});
    socket->close();
    return result ? "ok" : result.error().description;
}

}  // namespace

// The service's credentials open an allocation on coturn run with the same shared secret.
TEST_F(RendezvousService, TurnCredentialsThatCoturnAccepts) {
    std::uint16_t turnPort = test::freeUdpPort();
    std::ofstream(dir / "secret") << "s3cret-shared\n";
    std::filesystem::permissions(dir / "secret", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    test::ChildProcess coturn({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                               "--listening-port=" + std::to_string(turnPort), "--allow-loopback-peers",
                               "--use-auth-secret", "--static-auth-secret=s3cret-shared", "--realm=lumetra.test",
                               "--no-cli", "--no-tcp", "--no-tls", "--no-dtls", "--relay-threads=1",
                               "--pidfile=" + (dir / "turn.pid").string(), "--log-file=" + (dir / "turn.log").string(),
                               "--simple-log", "--no-stdout-log", "--db=" + (dir / "turndb").string()},
                              (dir / "turn.out").string());
    start({"--turn-secret-file", (dir / "secret").string(), "--turn-realm", "lumetra.test", "--turn-host",
           "127.0.0.1:" + std::to_string(turnPort), "--turn-ttl", "3600"});
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto hostSocket = registeredHost(*host);
    auto phone = phoneAsking(hostID, {{"purpose", "session"}});
    auto connect = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(connect);
    ASSERT_TRUE(test::sendTo(*hostSocket, {{"type", "accept"}, {"session", (*connect)["session"]}, {"response", json::object()}}));
    auto answer = test::receiveFrom(*phone);
    auto turn = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(answer && turn);
    json credentials = (*answer)["turn"];
    EXPECT_EQ((*turn)["turn"], credentials);
    ASSERT_TRUE(credentials["username"].is_string() && credentials["credential"].is_string()) << credentials;
    EXPECT_EQ(credentials["uris"], json::array({"turn:127.0.0.1:" + std::to_string(turnPort) + "?transport=udp"}));
    std::string username = credentials["username"];
    auto expiry = std::stoll(username.substr(0, username.find(':')));
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(nowSeconds() + 3600), 5.0);

    // What the phone and the host take from it; the members beyond the two are ignored.
    auto taken = TurnCredentials::fromJSON(credentials);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->username, username);
    EXPECT_EQ(allocateWith(turnPort, taken->username, taken->credential), "ok") << readText(dir / "turn.log");
    std::string wrong = crypto::base64Encode(Bytes(20, 1));
    EXPECT_NE(allocateWith(turnPort, username, wrong), "ok");
}

// A host that registers again (a new network, say) replaces its older socket, which is closed;
// the older socket's end does not take the new registration with it.
TEST_F(RendezvousService, ASecondRegistrationReplacesTheFirst) {
    start();
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto older = registeredHost(*host);
    auto newer = registeredHost(*host);
    EXPECT_FALSE(test::receiveFrom(*older)) << "the older socket is closed";
    EXPECT_EQ(online(hostID), R"({"online":true} 200)");
    auto phone = phoneAsking(hostID, {{"purpose", "pair"}});
    auto connect = test::receiveFrom(*newer);
    ASSERT_TRUE(connect) << connect.error();
    EXPECT_EQ((*connect)["type"], "connect");
}

// The same settings from a JSON file; flags win over it; bad settings stop the program at once.
TEST_F(RendezvousService, SettingsFromAFileAndFlags) {
    std::ofstream(dir / "secret") << "from-a-file\n";
    ::chmod((dir / "secret").c_str(), 0644);
    std::ofstream(dir / "settings.json") << json({{"listen", "127.0.0.1:1"}, {"turnSecretFile", (dir / "secret").string()},
                                                  {"turnHost", "turn.example.invalid:3478"}, {"turnTTL", 600},
                                                  {"firstMessageTimeout", 1}, {"turnRelm", "example"}})
                                                .dump();
    // "--listen" after "--config" replaces the file's port 1.
    start({"--config", (dir / "settings.json").string(), "--listen", "127.0.0.1:0"});
    EXPECT_TRUE(waitForLog("TURN credentials for turn.example.invalid:3478"));
    // What it takes in vain is said at start, in the log and on the terminal.
    for (const std::string& warning :
         {"warning: " + (dir / "settings.json").string() + ": unknown key \"turnRelm\" is ignored; did you mean \"turnRealm\"?",
          "warning: " + (dir / "secret").string() + " holds a secret and other users can read it (mode 0644)"}) {
        EXPECT_EQ(logCount(warning), 1u) << readText(dir / "service.log");
        EXPECT_NE(readText(dir / "service.out").find(warning), std::string::npos) << readText(dir / "service.out");
    }
    EXPECT_NE(python("/v1/connect/" + std::string(26, 'a'), {}).find("closed 1008"), std::string::npos);

    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto hostSocket = registeredHost(*host);
    auto phone = phoneAsking(hostID, {{"purpose", "session"}});
    auto connect = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(connect);
    ASSERT_TRUE(test::sendTo(*hostSocket, {{"type", "accept"}, {"session", (*connect)["session"]}, {"response", json::object()}}));
    auto answer = test::receiveFrom(*phone);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["turn"]["ttl"], 600);

    for (std::vector<std::string> bad : {std::vector<std::string>{"--listen", "nowhere"}, {"--turn-secret", "x"},
                                         {"--tls-cert", "a.pem"}, {"--turn-secret-file", (dir / "missing").string()}}) {
        bad.insert(bad.begin(), LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous");
        test::ChildProcess refused(bad, (dir / "refused.out").string());
        auto status = refused.stop(0, std::chrono::milliseconds(5000));
        ASSERT_TRUE(status) << bad[1];
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << bad[1];
    }
}

// The service's log file is moved aside to one older generation once past 1 MiB: a file of
// exactly 1 MiB takes one more line, the next line starts a new file, and each move replaces
// the older generation.
TEST_F(RendezvousService, TheLogIsRotatedPastOneMebibyte) {
    auto filler = [](char mark) {
        std::string line = std::string(99, mark) + "\n";
        std::string text;
        while (text.size() < 1048576) text += line;
        text.resize(1048576);
        return text;
    };
    std::ofstream(dir / "service.log", std::ios::binary) << filler('a');
    start();
    EXPECT_FALSE(std::filesystem::exists(dir / "service.1.log"));
    EXPECT_NE(readText(dir / "service.log").find("listening on"), std::string::npos);

    std::string nobody(26, 'b');
    EXPECT_NE(python("/v1/connect/" + nobody, {"text:[1]"}).find("closed 1007"), std::string::npos);
    ASSERT_TRUE(waitForLog("phone for " + nobody + " sent JSON that isn't an object"));
    std::string older = readText(dir / "service.1.log");
    EXPECT_TRUE(older.starts_with(filler('a'))) << older.size();
    EXPECT_NE(older.find("listening on"), std::string::npos);
    std::string current = readText(dir / "service.log");
    EXPECT_LT(current.size(), 1000u) << current;
    EXPECT_EQ(current.find(std::string(99, 'a')), std::string::npos);

    // Grown past the size again (here by another writer), it replaces the older generation.
    std::ofstream(dir / "service.log", std::ios::binary | std::ios::app) << filler('c');
    std::string other(26, 'c');
    python("/v1/connect/" + other, {"text:[1]"});
    ASSERT_TRUE(waitForLog("phone for " + other + " sent JSON that isn't an object"));
    older = readText(dir / "service.1.log");
    EXPECT_EQ(older.find(std::string(99, 'a')), std::string::npos);
    EXPECT_NE(older.find(std::string(99, 'c')), std::string::npos);
    EXPECT_NE(older.find("phone for " + nobody + " sent JSON"), std::string::npos);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("service.") && entry.path().extension() == ".log") ++files;
    EXPECT_EQ(files, 2u);
}

namespace {

int connectTo(const std::string& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    auto end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));  // from the third field, the state
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stol(field);
    return ticks;
}

}  // namespace

// At its open-file limit the service waits before accepting again instead of spinning, says so
// once, and serves again once connections close.
TEST_F(RendezvousService, AtTheDescriptorLimitItWaitsSaysSoOnceAndRecovers) {
    start({}, {"prlimit", "--nofile=64:64", "--"});
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        int fd = connectTo(port);  // the kernel completes these from the backlog, accepted or not
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    ASSERT_TRUE(waitForLog("cannot accept connections (")) << readText(dir / "service.log");
    long before = cpuTicks(service->pid());
    std::this_thread::sleep_for(1s);
    long used = cpuTicks(service->pid()) - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in a second at the limit";
    EXPECT_EQ(logCount("cannot accept connections ("), 1u) << readText(dir / "service.log");

    for (int fd : held) ::close(fd);
    EXPECT_EQ(online(std::string(26, 'a')), R"({"online":false} 200)");
    EXPECT_TRUE(waitForLog("accepting connections again"));
}

// The host's websocket takes 65536 bytes a message and drops the connection over more, so no
// phone may make the service send it more: a request or signal that would pass that once the
// service has added its members closes that phone alone, with 1009.
TEST_F(RendezvousService, NoPhoneMakesTheServiceSendTheHostMoreThanItTakes) {
    start();
    auto host = newIdentity();
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto hostSocket = registeredHost(*host);

    std::string head = R"({"type":"connect","request":{"purpose":"pair","pad":")";
    std::string numbers = R"({"type":"connect","request":{"purpose":"pair","n":[)";
    while (numbers.size() < 60000) numbers += "1E1,";  // each written again as "10.0"
    numbers += R"(1]}})";
    const struct {
        const char* what;
        std::string frame;
    } cases[] = {
        {"a request just under the service's own limit", head + std::string(65534 - head.size() - 3, 'x') + R"("}})"},
        {"a request that grows when written again", numbers},
    };
    std::vector<std::shared_ptr<RendezvousSocket>> phones;  // kept, so that the host hears no "closed"
    for (const auto& c : cases) {
        ASSERT_LE(c.frame.size(), 65536u) << c.what;
        std::string out = python("/v1/connect/" + hostID, {"text:" + c.frame});
        EXPECT_NE(out.find("closed 1009"), std::string::npos) << c.what << ": " << out;
        // The host heard nothing of it and still takes requests.
        phones.push_back(phoneAsking(hostID, {{"purpose", "pair"}}));
        auto connect = test::receiveFrom(*hostSocket);
        ASSERT_TRUE(connect) << c.what << ": " << connect.error();
        EXPECT_EQ((*connect)["type"], "connect") << c.what;
        EXPECT_EQ((*connect)["request"], json({{"purpose", "pair"}})) << c.what;
    }
    EXPECT_EQ(logCount("bytes is more than the host takes, closing"), 2u);

    // The signals of an accepted session too: the session ends, the host stays.
    std::string signalHead = R"({"type":"signal","data":{"p":")";
    std::string bigSignal = signalHead + std::string(65520 - signalHead.size() - 3, 'x') + R"("}})";
    auto phoneOut = std::async(std::launch::async, [&] {
        return python("/v1/connect/" + hostID, {R"(text:{"type":"connect","request":{"purpose":"session"}})", "wait",
                                                "text:" + bigSignal});
    });
    auto connect = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(connect) << connect.error();
    std::string session = (*connect)["session"];
    ASSERT_TRUE(test::sendTo(*hostSocket, {{"type", "accept"}, {"session", session}, {"response", json::object()}}));
    auto turn = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ((*turn)["type"], "turn");
    std::string out = phoneOut.get();
    EXPECT_NE(out.find(R"(frame {"response":{},"type":"accepted"})"), std::string::npos) << out;
    EXPECT_NE(out.find("closed 1009"), std::string::npos) << out;
    auto closed = test::receiveFrom(*hostSocket);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, json({{"type", "closed"}, {"session", session}}));
    EXPECT_EQ(online(hostID), R"({"online":true} 200)");
}

// A socket that keeps asking (here "ping") and never reads what it is sent is dropped once its
// queue passes the bound, and nobody else notices.
TEST_F(RendezvousService, AReaderThatNeverReadsIsDropped) {
    start();
    std::string out = hostile("pinger", {"6000000"});
    EXPECT_NE(out.find("dropped after"), std::string::npos) << out;
    EXPECT_TRUE(waitForLog("phone for " + std::string(26, 'a') + ": stopped reading with "));
    EXPECT_EQ(online(std::string(26, 'a')), R"({"online":false} 200)");
}

// The bound must not turn into a way to push a host out: a crowd of phones whose requests the
// host cannot take fast enough is refused (1013, try again later) while the host stays.
TEST_F(RendezvousService, ACrowdOfPhonesCannotPushAHostOut) {
    start();
    std::string out = hostile("crowd", {(dir / "host.pem").string(), "600", "60000"});
    EXPECT_NE(out.find("phones closed 1013: "), std::string::npos) << out;
    EXPECT_EQ(out.find("frame offline"), std::string::npos) << out;
    EXPECT_NE(out.find("online true"), std::string::npos) << out;
    EXPECT_EQ(logCount(": stopped reading with "), 0u) << readText(dir / "service.log");
}

// A host's second registration closes the first socket with a reason, and the service says so.
TEST_F(RendezvousService, AReplacedRegistrationIsClosedWithAReasonAndLogged) {
    start();
    std::string out = hostile("replace", {(dir / "host.pem").string()});
    EXPECT_NE(out.find("older closed 1008 replaced by a newer registration\n"), std::string::npos) << out;
    EXPECT_NE(out.find("newer pong"), std::string::npos) << out;
    auto at = out.find("host ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string hostID = out.substr(at + 5, 26);
    EXPECT_EQ(logCount("host " + hostID + ": older socket replaced by a newer registration"), 1u)
        << readText(dir / "service.log");
}
