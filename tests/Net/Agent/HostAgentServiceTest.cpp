// The host's agent and the phone-side connector against the real lumetra-rendezvous and coturn
// on 127.0.0.1: registration, pairing through the service, a QUIC stream over a direct and a
// relayed path, and the refusals of session requests.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "LumetraNet/Agent/HostAgent.hpp"
#include "LumetraNet/Phone/RemoteConnector.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "support/ChildProcess.hpp"
#include "support/FreePort.hpp"
#include "support/RendezvousWait.hpp"
#include "support/TempDir.hpp"
#include "support/TurnServer.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::shared_ptr<const SoftwareIdentity> newIdentity(const std::string& name) {
    return *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), name);
}

template <class T>
std::optional<T> waitFor(std::future<T>& future, std::chrono::seconds limit = 40s) {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

class AgentWithService : public testing::Test {
protected:
    test::TempDir dir{"lmremote-agent"};
    std::unique_ptr<test::TurnServer> turn;
    std::unique_ptr<test::ChildProcess> service;
    std::string base;
    std::shared_ptr<const SoftwareIdentity> macIdentity = newIdentity("Studio");
    std::shared_ptr<const SoftwareIdentity> phoneIdentity = newIdentity("Phone");
    std::shared_ptr<HostAgent> agent;
    Bytes code = crypto::randomBytes(32);
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.remote.phone");

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> logs;
    std::vector<HostAgent::Phone> paired;
    int registrations = 0;
    std::vector<std::unique_ptr<QuicStream>> hostStreams;
    std::vector<HostAgent::Release> releases;

    void SetUp() override {
        turn = std::make_unique<test::TurnServer>("127.0.0.1", test::freeUdpPort());
        ASSERT_TRUE(turn->ready()) << turn->log();
        std::ofstream(dir / "secret") << test::TurnServer::secret << "\n";
        std::filesystem::permissions(dir / "secret", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        service = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--listen",
                                     "127.0.0.1:0", "--log", (dir / "service.log").string(), "--turn-secret-file",
                                     (dir / "secret").string(), "--turn-realm", "lumetra.test", "--turn-host",
                                     "127.0.0.1:" + std::to_string(turn->port())},
            (dir / "service.out").string());
        for (int i = 0; i < 500 && test::readText(dir / "service.log").find("listening on 127.0.0.1:") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        auto log = test::readText(dir / "service.log");
        auto at = log.find("listening on 127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << test::readText(dir / "service.out");
        at += std::string("listening on 127.0.0.1:").size();
        base = "http://127.0.0.1:" + log.substr(at, log.find(' ', at) - at);
    }
    void TearDown() override {
        if (agent) agent->stop();
        {
            std::lock_guard guard(lock);
            hostStreams.clear();
        }
        agent.reset();
    }

    boost::urls::url baseURL() const { return boost::urls::url(boost::urls::parse_uri(base).value()); }
    PathSetup::Settings pathSettings(bool forceTurn = false) const {
        PathSetup::Settings s;
        s.stunHost = s.turnHost = "127.0.0.1";
        s.stunPort = turn->port();
        s.turnPorts = {turn->port()};
        s.forceTurn = forceTurn;
        return s;
    }

    void startAgent(bool forceTurn = false) {
        HostAgent::Settings settings;
        settings.path = pathSettings(forceTurn);
        agent = HostAgent::create(macIdentity, "Studio", baseURL(), settings);
        std::string hostID = agent->hostID();
        agent->onLog = [this](const std::string& line) {
            std::lock_guard guard(lock);
            logs.push_back(line);
            changed.notify_all();
        };
        agent->onRegistered = [this](bool on) {
            std::lock_guard guard(lock);
            if (on) ++registrations;
            changed.notify_all();
        };
        agent->pair = [this, hostID](const std::string& name, const Bytes& key, const Bytes& proof) {
            if (!crypto::constantTimeEquals(proof, Rendezvous::pairingProof(code, hostID, KeyFingerprint::of(key))))
                return false;
            std::lock_guard guard(lock);
            paired.push_back({"device-" + std::to_string(paired.size() + 1), name, key});
            return true;
        };
        agent->phone = [this](const Bytes& fingerprint) -> std::optional<HostAgent::Phone> {
            std::lock_guard guard(lock);
            for (const auto& p : paired)
                if (KeyFingerprint::of(p.publicKey) == fingerprint) return p;
            return std::nullopt;
        };
        agent->onStream = [this](std::unique_ptr<QuicStream> stream, HostAgent::Phone, std::string path,
                                 HostAgent::Release release) {
            auto hostQueue = SerialQueue::create("test.remote.host-stream");
            QuicStream* raw = stream.get();
            raw->start(hostQueue, [raw](Connection::State state, const std::optional<Connection::Error>&) {
                if (state != Connection::State::ready) return;
                raw->receive(1, 65536, [raw](Bytes data, bool, const std::optional<Connection::Error>& error) {
                    if (error || data.empty()) return;
                    Bytes echo = toBytes("echo:");
                    echo.insert(echo.end(), data.begin(), data.end());
                    raw->send(std::move(echo), nullptr);
                });
            });
            std::lock_guard guard(lock);
            hostStreams.push_back(std::move(stream));
            releases.push_back(std::move(release));
            logs.push_back("stream on " + path);
            changed.notify_all();
        };
        agent->start();
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return registrations > 0; }));
    }

    bool waitForLog(const std::string& part, std::chrono::seconds limit = 30s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] {
            for (const auto& l : logs)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::string allLogs() {
        std::lock_guard guard(lock);
        std::string out;
        for (const auto& l : logs) out += l + "\n";
        return out;
    }

    RemotePairingLink link(Bytes linkCode) const {
        return RemotePairingLink{RemoteHost{agent->hostID(), macIdentity->fingerprint(), baseURL(), "Studio"},
                                 std::move(linkCode)};
    }
    Result<RemoteHost, RemoteConnector::Failure> pairWith(Bytes linkCode) {
        std::promise<Result<RemoteHost, RemoteConnector::Failure>> done;
        auto future = done.get_future();
        RemoteConnector::pair(link(std::move(linkCode)), phoneIdentity, "Test phone", queue,
                              [&](Result<RemoteHost, RemoteConnector::Failure> r) { done.set_value(std::move(r)); });
        auto r = waitFor(future);
        if (!r) return fail(RemoteConnector::Failure{"no result"});
        return std::move(*r);
    }
    Result<std::shared_ptr<RemoteTransport>, RemoteConnector::Failure> connect(const RemoteHost& host, bool forceTurn = false) {
        std::promise<Result<std::shared_ptr<RemoteTransport>, RemoteConnector::Failure>> done;
        auto future = done.get_future();
        RemoteConnector::connect(host, phoneIdentity, "", pathSettings(forceTurn), queue,
                                 [&](Result<std::shared_ptr<RemoteTransport>, RemoteConnector::Failure> r) {
                                     done.set_value(std::move(r));
                                 });
        auto r = waitFor(future, 60s);
        if (!r) return fail(RemoteConnector::Failure{"no result"});
        return std::move(*r);
    }

    // Starts the transport's stream, sends a text and returns what the host's echo sent back.
    std::string roundTrip(RemoteTransport& transport, const std::string& text) {
        auto streamQueue = SerialQueue::create("test.remote.phone-stream");
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        QuicStream* raw = transport.connection.get();
        raw->start(streamQueue, [raw, text, answer](Connection::State state, const std::optional<Connection::Error>& e) {
            if (state == Connection::State::failed) {
                answer->set_value("failed: " + (e ? e->text : std::string()));
                return;
            }
            if (state != Connection::State::ready) return;
            raw->send(toBytes(text), nullptr);
            raw->receive(1, 65536, [answer](Bytes data, bool, const std::optional<Connection::Error>& error) {
                answer->set_value(error ? "error: " + error->text : std::string(data.begin(), data.end()));
            });
        });
        auto got = waitFor(future, 20s);
        return got.value_or("no answer");
    }

    // A session request as the connector signs it, sent on a socket of our own.
    json signedRequest(std::int64_t timestamp, const std::string& nonce, const SoftwareIdentity& signer) {
        auto setup = *PathSetup::create(pathSettings());
        auto request = RemoteConnector::sessionRequest(
            RemoteHost{agent->hostID(), macIdentity->fingerprint(), baseURL(), "Studio"}, signer, timestamp, nonce,
            *setup->puncher(), {}, "");
        setup->close();
        return *request;
    }
    json answerTo(const json& request) {
        auto socket = RendezvousSocket::create(Rendezvous::webSocketURL(baseURL(), "v1/connect/" + agent->hostID()));
        EXPECT_TRUE(test::sendTo(*socket, {{"type", "connect"}, {"request", request}}));
        auto answer = test::receiveFrom(*socket, 20s);
        socket->close();
        return answer ? *answer : json("no answer");
    }
    static std::int64_t nowSeconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

TEST_F(AgentWithService, PairsThroughTheServiceAndCarriesAStreamOnADirectPath) {
    startAgent();
    EXPECT_TRUE(waitForLog("registered with the rendezvous service as " + agent->hostID()));

    auto wrong = pairWith(crypto::randomBytes(32));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().refused);
    EXPECT_EQ(wrong.error().description, "配对码不对、已经过期或已经用过。请在电脑上 Lumetra Host 的面板里重新点「配对新手机」；没有面板时，重新启动 lumetra-host 换一个新链接");

    auto host = pairWith(code);
    ASSERT_TRUE(host) << host.error().description;
    EXPECT_EQ(host->name, "Studio");
    EXPECT_EQ(host->hostID, agent->hostID());
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(paired.size(), 1u);
        EXPECT_EQ(paired[0].publicKey, phoneIdentity->publicKey());
        EXPECT_EQ(paired[0].name, "Test phone");
    }

    auto transport = connect(*host);
    ASSERT_TRUE(transport) << transport.error().description << "\n" << allLogs();
    std::string label = (*transport)->path();
    EXPECT_NE(label.find("直连"), std::string::npos) << label;
    EXPECT_TRUE(waitForLog("Test phone: connect request"));
    EXPECT_TRUE(waitForLog("Test phone: path ready (")) << allLogs();
    EXPECT_EQ(roundTrip(**transport, "hello"), "echo:hello") << allLogs();
    EXPECT_TRUE(waitForLog("stream on "));

    // The last release closes the session's path; a second call changes nothing.
    HostAgent::Release release;
    {
        std::lock_guard guard(lock);
        release = releases.at(0);
    }
    release();
    release();
    EXPECT_TRUE(waitForLog("Test phone: path closed (")) << allLogs();
    EXPECT_EQ(agent->snapshot().sessions, 0u);
    EXPECT_EQ(agent->snapshot().byLocalPort, 0u);
    (*transport)->close();
}

TEST_F(AgentWithService, ForcedRelayCarriesTheStream) {
    startAgent(true);
    auto host = pairWith(code);
    ASSERT_TRUE(host) << host.error().description;
    auto transport = connect(*host, true);
    ASSERT_TRUE(transport) << transport.error().description << "\n" << allLogs();
    EXPECT_NE((*transport)->path().find("TURN"), std::string::npos) << (*transport)->path();
    EXPECT_EQ(roundTrip(**transport, "relayed"), "echo:relayed") << allLogs();
    (*transport)->close();
}

TEST_F(AgentWithService, SessionRequestsThatFailAreRefusedWithTheirText) {
    startAgent();
    auto host = pairWith(code);
    ASSERT_TRUE(host) << host.error().description;
    const std::string unverified = "连接请求没有通过验证（手机时间不准，或请求被重放）";

    // Not paired: a key the agent never saw.
    auto stranger = newIdentity("Other");
    auto unknown = answerTo(signedRequest(nowSeconds(), "n-unknown", *stranger));
    EXPECT_EQ(unknown["reason"], "这部手机没有和这台电脑配对（可能在电脑上被移除了），请重新配对") << unknown;

    // Three minutes old, and a signature by another key over the paired phone's hash.
    EXPECT_EQ(answerTo(signedRequest(nowSeconds() - 180, "n-old", *phoneIdentity))["reason"], unverified);
    auto forged = signedRequest(nowSeconds(), "n-forged", *phoneIdentity);
    forged["signature"] = signedRequest(nowSeconds(), "n-forged", *stranger)["signature"];
    EXPECT_EQ(answerTo(forged)["reason"], unverified);
    // 120 s in the past is still fresh.
    auto edge = answerTo(signedRequest(nowSeconds() - 119, "n-edge", *phoneIdentity));
    EXPECT_EQ(edge["type"], "accepted") << edge;

    // The same request twice: the second is a replay.
    auto request = signedRequest(nowSeconds(), "n-replay", *phoneIdentity);
    auto first = answerTo(request);
    EXPECT_EQ(first["type"], "accepted") << first;
    EXPECT_EQ(answerTo(request)["reason"], unverified);

    EXPECT_EQ(answerTo({{"purpose", "chat"}})["reason"], "看不懂的请求");
    // The accepted requests' phones left before their paths were up: nothing stays behind.
    for (int i = 0; i < 200 && agent->snapshot().sessions > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(agent->snapshot().sessions, 0u) << allLogs();
    EXPECT_EQ(agent->snapshot().byLocalPort, 0u);
}

TEST_F(AgentWithService, UnknownHostIsOffline) {
    startAgent();
    auto other = newIdentity("Elsewhere");
    RemoteHost host{KeyFingerprint::hostID(other->publicKey()), other->fingerprint(), baseURL(), "Elsewhere"};
    auto transport = connect(host);
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().description, "Elsewhere 不在线（电脑上的 Lumetra 没有运行，或者没有联网）");
}

// Two phones at once: each session has its own proxy port, and each stream reaches the host
// through its own path.
TEST_F(AgentWithService, TwoPhonesGetTwoPaths) {
    startAgent();
    auto first = pairWith(code);
    ASSERT_TRUE(first) << first.error().description;
    auto firstIdentity = phoneIdentity;
    phoneIdentity = newIdentity("Second");
    auto second = pairWith(code);
    ASSERT_TRUE(second) << second.error().description;
    auto secondIdentity = phoneIdentity;

    std::promise<Result<std::shared_ptr<RemoteTransport>, RemoteConnector::Failure>> a, b;
    auto fa = a.get_future(), fb = b.get_future();
    RemoteConnector::connect(*first, firstIdentity, "", pathSettings(), queue,
                             [&](auto r) { a.set_value(std::move(r)); });
    RemoteConnector::connect(*second, secondIdentity, "", pathSettings(), queue,
                             [&](auto r) { b.set_value(std::move(r)); });
    auto ta = waitFor(fa, 60s), tb = waitFor(fb, 60s);
    ASSERT_TRUE(ta && *ta && tb && *tb) << allLogs();
    EXPECT_EQ(agent->snapshot().byLocalPort, 2u);
    EXPECT_EQ(roundTrip(***ta, "one"), "echo:one");
    EXPECT_EQ(roundTrip(***tb, "two"), "echo:two");
    EXPECT_EQ(agent->snapshot().paths.size(), 2u);
    (**ta)->close();
    (**tb)->close();
}

// The phone's reading of the service's answer, with a host of our own answering through the
// real service.
TEST_F(AgentWithService, ThePhoneReadsEachKindOfAnswer) {
    auto host = macIdentity;
    std::string hostID = KeyFingerprint::hostID(host->publicKey());
    auto socket = RendezvousSocket::create(Rendezvous::webSocketURL(baseURL(), "v1/host/" + hostID));
    auto challenge = test::receiveFrom(*socket);
    ASSERT_TRUE(challenge);
    auto signature = host->signRaw(Rendezvous::hostProofMessage(hostID, (*challenge)["nonce"].get<std::string>()));
    ASSERT_TRUE(test::sendTo(*socket, {{"type", "register"},
                                       {"publicKey", crypto::base64Encode(host->publicKey())},
                                       {"signature", crypto::base64Encode(*signature)},
                                       {"name", "Studio"}}));
    ASSERT_EQ((*test::receiveFrom(*socket))["type"], "registered");

    struct Case {
        const char* what;
        json answer;  // the host's reply to the connect; its "session" is filled in
        std::string expected;
        bool refused;
    } cases[] = {
        {"reject without reason", {{"type", "reject"}}, "Studio 拒绝了连接", true},
        {"reject with an empty reason", {{"type", "reject"}, {"reason", ""}}, "Studio 拒绝了连接", true},
        {"accept without paired", {{"type", "accept"}, {"response", {{"hostName", "New name"}}}}, "New name 没有确认配对", false},
        {"paired false", {{"type", "accept"}, {"response", {{"paired", false}, {"hostName", ""}}}}, "Studio 没有确认配对", false},
    };
    for (const auto& c : cases) {
        std::promise<Result<RemoteHost, RemoteConnector::Failure>> done;
        auto future = done.get_future();
        RemoteConnector::pair(RemotePairingLink{RemoteHost{hostID, host->fingerprint(), baseURL(), "Studio"}, code},
                              phoneIdentity, "Phone", queue, [&](auto r) { done.set_value(std::move(r)); });
        auto connect = test::receiveFrom(*socket);
        ASSERT_TRUE(connect) << c.what;
        json answer = c.answer;
        answer["session"] = (*connect)["session"];
        ASSERT_TRUE(test::sendTo(*socket, answer));
        auto result = waitFor(future, 20s);
        ASSERT_TRUE(result) << c.what;
        ASSERT_FALSE(*result) << c.what;
        EXPECT_EQ(result->error().description, c.expected) << c.what;
        EXPECT_EQ(result->error().refused, c.refused) << c.what;
        // The service tells the host when the phone's socket went.
        for (int i = 0; i < 3; ++i) {
            auto next = test::receiveFrom(*socket, 2s);
            if (!next || (*next)["type"] == "closed") break;
        }
    }
    socket->close();
}
