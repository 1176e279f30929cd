#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Http/Http.hpp"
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
