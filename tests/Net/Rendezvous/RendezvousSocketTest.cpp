// Our websocket client against a websocket peer written apart from it (Python's standard library
// only), over ws and over wss with a test CA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <thread>

#include "LumetraNet/Rendezvous/RendezvousSocketAwait.hpp"
#include "support/ChildProcess.hpp"
#include "support/RendezvousWait.hpp"
#include "support/TestHttps.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

using test::readText;

boost::urls::url url(const std::string& text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

class PythonPeer : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    void TearDown() override {
        peer.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    void startPeer(bool tls) {
        std::vector<std::string> args = {"/usr/bin/python3", LUMETRA_SOURCE_DIR "/tests/support/ws_peer.py", "serve", dir.string()};
        if (tls) {
            ca = test::TestCertificates::make(dir, {"localhost"});
            ASSERT_TRUE(ca.ok);
            args.insert(args.end(), {"--cert", ca.certificate.string(), "--key", ca.key.string()});
        }
        peer = std::make_unique<test::ChildProcess>(args, (dir / "peer.out").string());
        for (int i = 0; i < 500 && !std::filesystem::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
        port = readText(dir / "port");
        ASSERT_FALSE(port.empty()) << readText(dir / "peer.out");
    }
    // Waits until the peer logged a line containing `part`.
    bool peerLogged(const std::string& part) {
        for (int i = 0; i < 500; ++i) {
            if (readText(dir / "events").find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    test::TempDir folder{"lumetra-rvsock"};
    std::filesystem::path dir = folder.path();
    std::unique_ptr<test::ChildProcess> peer;
    std::string port;
    test::TestCertificates ca;
};

}  // namespace

// pong is skipped; an object comes back; array, binary, non-JSON and oversize frames fail, each
// after lastReceived has moved.
TEST_F(PythonPeer, ReceivesObjectsAndRefusesEverythingElse) {
    startPeer(false);
    auto socket = RendezvousSocket::create(url("ws://127.0.0.1:" + port + "/frames"));
    auto created = socket->lastReceived();
    auto first = test::receiveFrom(*socket);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, nlohmann::json({{"a", 1}}));
    EXPECT_GT(socket->lastReceived(), created);

    const char* expected[] = {"rendezvous sent something that isn't a JSON object", "rendezvous sent binary data",
                              "rendezvous sent text that isn't JSON"};
    for (const char* text : expected) {
        auto before = socket->lastReceived();
        auto result = test::receiveFrom(*socket);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, text);
        EXPECT_GT(socket->lastReceived(), before) << text;
    }
    auto before = socket->lastReceived();
    auto oversize = test::receiveFrom(*socket);
    ASSERT_FALSE(oversize);
    EXPECT_NE(oversize.error().description.find("websocket receive"), std::string::npos) << oversize.error();
    EXPECT_GT(socket->lastReceived(), before);
    // The socket is done for: later operations fail at once.
    EXPECT_FALSE(test::sendTo(*socket, {{"type", "late"}}));
    EXPECT_TRUE(peerLogged("close 1009")) << readText(dir / "events");
}

// Frames go out as single text frames in call order, the raw "ping" among them; close says 1000.
TEST_F(PythonPeer, SendsTextFramesInOrderAndClosesNormally) {
    startPeer(false);
    auto socket = RendezvousSocket::create(url("ws://127.0.0.1:" + port + "/echo?x=1"));
    for (int i = 0; i < 20; ++i) socket->send({{"n", i}}, [](Status<NetError> s) { EXPECT_TRUE(s) << s.error(); });
    ASSERT_TRUE(test::sendTextTo(*socket, "ping"));
    for (int i = 0; i < 20; ++i) {
        auto echo = test::receiveFrom(*socket);
        ASSERT_TRUE(echo) << echo.error();
        EXPECT_EQ((*echo)["opcode"], 1);
        EXPECT_EQ(nlohmann::json::parse((*echo)["text"].get<std::string>()), nlohmann::json({{"n", i}}));
    }
    auto ping = test::receiveFrom(*socket);
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["text"], "ping");
    // A value that cannot be serialised (invalid UTF-8) fails and sends nothing.
    EXPECT_FALSE(test::sendTo(*socket, {{"bad", std::string("\xff\xfe")}}));
    socket->close();
    EXPECT_TRUE(peerLogged("close 1000")) << readText(dir / "events");
    EXPECT_TRUE(peerLogged("open /echo?x=1 host=127.0.0.1:" + port));
    EXPECT_FALSE(test::receiveFrom(*socket));
}

TEST_F(PythonPeer, CancelledReceiveClosesGoingAway) {
    startPeer(false);
    auto socket = RendezvousSocket::create(url("ws://127.0.0.1:" + port + "/echo"));
    auto promise = std::make_shared<std::promise<Result<nlohmann::json, NetError>>>();
    socket->receive([promise](Result<nlohmann::json, NetError> r) { promise->set_value(std::move(r)); });
    ASSERT_TRUE(peerLogged("open /echo"));
    socket->cancelReceive();
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_TRUE(peerLogged("close 1001")) << readText(dir / "events");
}

TEST_F(PythonPeer, ConnectionFailuresShowInTheFirstReceive) {
    // A port nobody listens on: bind, learn the port, close.
    startPeer(false);
    peer.reset();
    auto socket = RendezvousSocket::create(url("ws://127.0.0.1:" + port + "/echo"));
    auto result = test::receiveFrom(*socket);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().description.find("cannot connect to 127.0.0.1:" + port), std::string::npos) << result.error();
    auto bad = RendezvousSocket::create(url("https://127.0.0.1:" + port));
    EXPECT_FALSE(test::receiveFrom(*bad));
}

// wss checks the chain against SSL_CERT_FILE and the host name or address against the
// certificate; a certificate for another name, or an unknown CA, is refused.
TEST_F(PythonPeer, SecureSocketVerifiesChainAndName) {
    startPeer(true);
    auto echoOver = [&](const std::string& host) -> Result<nlohmann::json, NetError> {
        auto socket = RendezvousSocket::create(url("wss://" + host + ":" + port + "/echo"));
        if (auto sent = test::sendTo(*socket, {{"over", "tls"}}); !sent) return fail(sent.error());
        auto result = test::receiveFrom(*socket);
        socket->close();
        return result;
    };
    // Without the test CA the chain does not verify.
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    auto untrusted = echoOver("localhost");
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().description.find("TLS handshake with localhost"), std::string::npos) << untrusted.error();

    ::setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto echo = echoOver(host);
        ASSERT_TRUE(echo) << host << ": " << echo.error();
        EXPECT_EQ(nlohmann::json::parse((*echo)["text"].get<std::string>()), nlohmann::json({{"over", "tls"}}));
    }
    EXPECT_TRUE(peerLogged("host=localhost:" + port));
}

// The certificate names elsewhere.test and 127.0.0.1: "localhost" is not it.
TEST_F(PythonPeer, SecureSocketRefusesACertificateForAnotherName) {
    ca = test::TestCertificates::make(dir, {"elsewhere.test"});
    ASSERT_TRUE(ca.ok);
    peer = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", LUMETRA_SOURCE_DIR "/tests/support/ws_peer.py", "serve", dir.string(),
                                 "--cert", ca.certificate.string(), "--key", ca.key.string()},
        (dir / "peer.out").string());
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
    port = readText(dir / "port");
    ::setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
    auto socket = RendezvousSocket::create(url("wss://localhost:" + port + "/echo"));
    auto result = test::receiveFrom(*socket);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().description.find("TLS handshake with localhost"), std::string::npos) << result.error();
    auto byAddress = RendezvousSocket::create(url("wss://127.0.0.1:" + port + "/echo"));
    EXPECT_TRUE(test::sendTo(*byAddress, {{"by", "address"}}));
}

namespace {

// Sends, takes the echo, then races a receive against a 200 ms timer. (The message comes in
// ready-made: GCC 12 cannot build a braced JSON initializer inside a coroutine.)
boost::asio::awaitable<std::string> echoThenRace(std::shared_ptr<RendezvousSocket> socket, nlohmann::json message) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::string outcome;
    auto sent = co_await asyncSend(socket, std::move(message), boost::asio::use_awaitable);
    auto echo = co_await asyncReceive(socket, boost::asio::use_awaitable);
    if (!sent || !echo) {
        outcome = "no echo";
        co_return outcome;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    auto raced = co_await (asyncReceive(socket, boost::asio::use_awaitable) || timer.async_wait(boost::asio::use_awaitable));
    outcome = raced.index() == 1 ? "timer won" : "receive won";
    co_return outcome;
}

}  // namespace

// From a coroutine: a receive that loses a race is cancelled, which closes the socket with 1001.
TEST_F(PythonPeer, AwaitedReceiveLosingARaceClosesGoingAway) {
    startPeer(false);
    auto socket = RendezvousSocket::create(url("ws://127.0.0.1:" + port + "/echo"));
    auto queue = SerialQueue::create("test.rendezvous.await");
    auto outcome = boost::asio::co_spawn(executorOf(*queue), echoThenRace(socket, {{"hello", 1}}), boost::asio::use_future);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "timer won");
    EXPECT_TRUE(peerLogged("close 1001")) << readText(dir / "events");
}
