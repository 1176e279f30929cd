#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Http/Http.hpp"
#include "support/BusyPool.hpp"
#include "support/Settle.hpp"
#include "support/TestHttps.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

const std::string kHost = "peer.test.invalid";

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = TestCertificates::make(dir.path(), {kHost});
        ASSERT_TRUE(certs.ok);
    }
    HttpRequest request(int port, const std::string& path) {
        HttpRequest r;
        r.url = "https://" + kHost + ":" + std::to_string(port) + path;
        r.caFile = certs.ca;
        r.connectAddress = "127.0.0.1";
        r.timeout = 10s;
        return r;
    }
    TempDir dir;
    TestCertificates certs;
};

}  // namespace

TEST_F(HttpTest, Http2WithNghttpdSendsHeadersAndReadsStatusAndBody) {
    writeText(dir / "htdocs/hello.txt", "hello over h2");
    Nghttpd server(certs, dir / "htdocs", dir / "nghttpd.log");
    ASSERT_GT(server.port(), 0);

    HttpClient client;
    auto r = request(server.port(), "/hello.txt");
    r.http2 = true;
    r.headers = {{"authorization", "Bearer abc"}, {"x-lumetra-probe", "1"}};
    auto out = client.send(r);
    ASSERT_TRUE(out.ok()) << out.error().description;
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->version, HttpVersion::http2);
    EXPECT_EQ(out->bodyText(), "hello over h2");
    EXPECT_TRUE(out->header("Content-Length").has_value());

    auto missing = client.send(request(server.port(), "/nothing"));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->version, HttpVersion::http2);  // offered to every server

    auto log = server.log();
    EXPECT_NE(log.find("authorization: Bearer abc"), std::string::npos) << log;
    EXPECT_NE(log.find("x-lumetra-probe: 1"), std::string::npos);
}

TEST_F(HttpTest, PostWithBodyAndResponseHeadersOverHttp1) {
    writeText(dir / "routes.json",
              R"({"/3/device/abc": {"status": 201, "headers": {"apns-channel-id": "chan=="}, "body": ""},
                  "/big": {"status": 200, "body": ")" + std::string(5000, 'x') + R"("}})");
    HttpsStandIn server(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out");
    ASSERT_GT(server.port(), 0);

    HttpClient client;
    auto r = request(server.port(), "/3/device/abc");
    r.method = "POST";
    r.headers = {{"content-type", "application/json"}};
    std::string payload = R"({"aps":{}})";
    r.body.assign(payload.begin(), payload.end());
    auto out = client.send(r);
    ASSERT_TRUE(out.ok()) << out.error().description;
    EXPECT_EQ(out->status, 201);
    EXPECT_EQ(out->header("APNS-Channel-ID"), "chan==");
    auto requests = readText(dir / "requests.jsonl");
    EXPECT_NE(requests.find(R"("method": "POST")"), std::string::npos) << requests;
    EXPECT_NE(requests.find(R"("body": "{\"aps\":{}}")"), std::string::npos) << requests;

    auto big = request(server.port(), "/big");
    big.maxResponseBytes = 1000;
    auto tooBig = client.send(big);
    ASSERT_FALSE(tooBig.ok());
    EXPECT_EQ(tooBig.error().kind, HttpError::Kind::tooLarge);

    // Asked for HTTP/2, a server that only speaks HTTP/1.1 is a failure, not a silent downgrade.
    auto h2 = request(server.port(), "/3/device/abc");
    h2.http2 = true;
    EXPECT_FALSE(client.send(h2).ok());
}

TEST_F(HttpTest, OnlyTheCallersHeadersGoOut) {
    writeText(dir / "routes.json", "{}");
    HttpsStandIn server(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out");
    ASSERT_GT(server.port(), 0);
    writeText(dir / "htdocs/push", "");
    Nghttpd h2(certs, dir / "htdocs", dir / "nghttpd.log");
    ASSERT_GT(h2.port(), 0);

    using Headers = std::map<std::string, std::string>;
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        Headers received;  // apart from host
    };
    const Case cases[] = {
        {"POST without a content type", "POST", {{"apns-topic", "a.b"}}, R"({"aps":{}})",
         {{"apns-topic", "a.b"}, {"content-length", "10"}}},
        {"POST with its own", "POST", {{"Content-Type", "application/json"}}, "{}",
         {{"content-type", "application/json"}, {"content-length", "2"}}},
        {"empty POST", "POST", {}, "", {{"content-length", "0"}}},
        {"GET", "GET", {{"accept", "text/plain"}}, "", {{"accept", "text/plain"}}},
        {"large PUT", "PUT", {}, std::string(200000, 'x'), {{"content-length", "200000"}}},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(server.port(), "/echo");
        r.method = c.method;
        r.headers = c.headers;
        r.body.assign(c.body.begin(), c.body.end());
        auto out = client.send(r);
        ASSERT_TRUE(out.ok()) << out.error().description;
        auto seen = nlohmann::json::parse(out->bodyText());
        EXPECT_EQ(seen["method"], c.method);
        EXPECT_EQ(seen["headers"]["host"], kHost + ":" + port);
        seen["headers"].erase("host");
        EXPECT_EQ(seen["headers"].get<Headers>(), c.received);
    }

    // Over HTTP/2 too, as the push service is spoken to.
    auto r = request(h2.port(), "/push");
    r.method = "POST";
    r.http2 = true;
    r.headers = {{"apns-push-type", "liveactivity"}};
    std::string payload = R"({"aps":{}})";
    r.body.assign(payload.begin(), payload.end());
    auto out = client.send(r);
    ASSERT_TRUE(out.ok()) << out.error().description;
    EXPECT_EQ(out->version, HttpVersion::http2);
    auto log = h2.log();
    EXPECT_NE(log.find("apns-push-type: liveactivity"), std::string::npos) << log;
    EXPECT_EQ(log.find("content-type"), std::string::npos) << log;
    EXPECT_EQ(log.find("accept"), std::string::npos) << log;
}

TEST_F(HttpTest, CertificateAndHostNameAreAlwaysChecked) {
    writeText(dir / "htdocs/x", "x");
    Nghttpd server(certs, dir / "htdocs", dir / "nghttpd.log");
    ASSERT_GT(server.port(), 0);

    auto untrusted = request(server.port(), "/x");
    untrusted.caFile.reset();  // the system's CAs do not know the test CA
    auto a = httpSend(untrusted);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind, HttpError::Kind::tls);

    auto wrongName = request(server.port(), "/x");
    wrongName.url = "https://other.test.invalid:" + std::to_string(server.port()) + "/x";
    auto b = httpSend(wrongName);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind, HttpError::Kind::tls);

    auto plain = request(server.port(), "/x");
    plain.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    auto c = httpSend(plain);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, HttpError::Kind::invalidRequest);

    auto injected = request(server.port(), "/x");
    injected.headers = {{"x-a", "1\r\nx-b: 2"}};
    EXPECT_EQ(httpSend(injected).error().kind, HttpError::Kind::invalidRequest);
}

TEST_F(HttpTest, SilentPeerTimesOutAndAsyncCompletesOnTheQueue) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    auto r = request(ntohs(addr.sin_port), "/");
    r.timeout = 300ms;
    auto queue = SerialQueue::create("dev.lumetra.test.http");
    std::promise<std::pair<bool, HttpOutcome>> done;
    HttpClient::sendAsync(std::make_shared<HttpClient>(), r, queue, [&](HttpOutcome out) {
        done.set_value({queue->isCurrent(), std::move(out)});
    });
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto [onQueue, out] = fut.get();
    ::close(fd);
    EXPECT_TRUE(onQueue);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, HttpError::Kind::timeout);
}

// Plain http goes out only when asked for and only to this machine: the host as curl reads it
// and the address it is sent to must both be loopback addresses.
TEST_F(HttpTest, PlainHttpOnlyToThisMachine) {
    writeText(dir / "routes.json", "{}");
    HttpsStandIn server(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out", true);
    ASSERT_GT(server.port(), 0);
    const std::string port = std::to_string(server.port());
    HttpClient client;
    auto plain = [&](const std::string& url, std::optional<std::string> connectTo, bool allowed) {
        HttpRequest r;
        r.url = url;
        r.plainLoopback = allowed;
        r.connectAddress = std::move(connectTo);
        r.timeout = 10s;
        return client.send(r);
    };
    for (const std::string& url : {"http://127.0.0.1:" + port + "/echo", "http://LocalHost:" + port + "/echo"}) {
        auto out = plain(url, std::nullopt, true);
        ASSERT_TRUE(out.ok()) << url << ": " << out.error().description;
        EXPECT_EQ(out->status, 200);
        EXPECT_EQ(out->version, HttpVersion::http1_1);
    }

    struct Refused {
        const char* name;
        std::string url;
        std::optional<std::string> connectTo;
        bool allowed = true;
    };
    const std::string path = ":" + port + "/echo";
    const Refused refused[] = {
        {"not asked for", "http://127.0.0.1" + path, std::nullopt, false},
        {"another machine", "http://10.0.0.1" + path, std::nullopt},
        {"a name", "http://relay.example.invalid" + path, std::nullopt},
        {"a name under localhost's", "http://localhost.example.invalid" + path, std::nullopt},
        {"a name that starts like an address", "http://127.0.0.1.example.invalid" + path, std::nullopt},
        {"a loopback URL sent elsewhere", "http://127.0.0.1" + path, "10.0.0.1"},
        {"IPv6, not loopback", "http://[::2]" + path, std::nullopt},
        {"another scheme", "ftp://127.0.0.1" + path, std::nullopt},
    };
    for (const auto& c : refused) {
        auto out = plain(c.url, c.connectTo, c.allowed);
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_EQ(out.error().kind, HttpError::Kind::invalidRequest) << c.name << ": " << out.error().description;
    }
    auto seen = readText(dir / "requests.jsonl");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
}

TEST(LoopbackHost, OnlyLoopbackAddressesInFullAndLocalhost) {
    for (const char* host : {"127.0.0.1", "127.255.255.254", "::1", "[::1]", "localhost", "LOCALHOST"})
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"", "128.0.0.1", "126.255.255.255", "127.999.0.1", "127.0.0.256", "127.1", "0177.0.0.1",
                             "::2", "::ffff:127.0.0.1", "[::1", "localhost.", "localhost.example.invalid", "127.0.0.1 "})
        EXPECT_FALSE(isLoopbackHost(host)) << host;
}

// A request that the server sits on holds back none of the others of its client.
TEST_F(HttpTest, ASlowRequestHoldsBackNoOtherOfItsClient) {
    writeText(dir / "routes.json", R"({"/slow": {"status": 200, "body": "late", "delay": 60},
                                      "/quick": {"status": 200, "body": "now"}})");
    std::optional<HttpsStandIn> server;
    server.emplace(certs, dir / "routes.json", dir / "requests.jsonl", dir / "standin.out");
    ASSERT_GT(server->port(), 0);
    auto client = std::make_shared<HttpClient>();
    auto slowRequest = request(server->port(), "/slow");
    slowRequest.timeout = 60s;
    auto slow = std::async(std::launch::async, [client, slowRequest] { return client->send(slowRequest); });
    ASSERT_TRUE(waitUntil([&] { return readText(dir / "requests.jsonl").find("/slow") != std::string::npos; }, 10s));

    auto quick = client->send(request(server->port(), "/quick"));
    ASSERT_TRUE(quick.ok()) << quick.error().description;
    EXPECT_EQ(quick->bodyText(), "now");
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the quick request waited for the slow one";

    server.reset();  // the slow one ends with its connection
    ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(slow.get().ok());
}

// sendAsync runs on the bounded blocking-work pool: while every thread of it is busy, the request
// waits its turn; it goes once one comes free.
TEST(HttpAsync, WaitsItsTurnOnTheBlockingWorkPool) {
    BusyPool pool;
    ASSERT_TRUE(pool.full());
    auto queue = SerialQueue::create("dev.lumetra.test.http");
    auto done = std::make_shared<std::promise<HttpOutcome>>();
    auto outcome = done->get_future();
    HttpRequest refused;
    refused.url = "ftp://127.0.0.1/";  // fails at once, without a connection
    HttpClient::sendAsync(std::make_shared<HttpClient>(), refused, queue,
                          [done](HttpOutcome out) { done->set_value(std::move(out)); });
    EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout) << "ran beside a full pool";

    pool.release();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get().error().kind, HttpError::Kind::invalidRequest);
}
