// The phone's status query against small servers on the loopback addresses: answers of every
// kind, the request it sends, and servers that accept and stay silent, refuse, or never accept.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "LumetraNet/Phone/RemoteConnector.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "support/FreePort.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

const std::string hostID = "abcdefghijklmnopqrstuvwxyz";

// A listener on 127.0.0.1 or ::1. `answer` empty: it accepts and never says anything, holding
// each connection open until it goes. Otherwise it reads each request's head and sends `answer`.
class TinyServer {
public:
    explicit TinyServer(std::string answer, int family = AF_INET) : answer_(std::move(answer)) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        }
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (!ok_) return;
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TinyServer() {
        stopping_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        LockGuard guard(lock_);
        return requests_;
    }

private:
    void run() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (answer_.empty()) {
                held_.push_back(fd);
                continue;
            }
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            {
                LockGuard guard(lock_);
                requests_.push_back(head);
            }
            (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    std::string answer_;
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<int> held_;  // the server thread's own
    Mutex lock_;
    std::vector<std::string> requests_ LUMETRA_GUARDED_BY(lock_);
};

std::string response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

boost::urls::url parse(const std::string& text) { return boost::urls::url(text); }

// The query on a thread of its own, so that a hang is reported as one before the test waits
// for it (and CTest's time-out ends it); the caller keeps whatever the query talks to alive
// until this returns.
struct Outcome {
    bool returned = false;
    std::optional<bool> online;
};
Outcome ask(const std::string& base, std::chrono::seconds timeout) {
    auto promise = std::make_shared<std::promise<std::optional<bool>>>();
    auto future = promise->get_future();
    std::thread query([=] { promise->set_value(RemoteConnector::isOnline(hostID, parse(base), timeout)); });
    bool returned = future.wait_for(timeout + 20s) == std::future_status::ready;
    if (!returned) ADD_FAILURE() << "the status query of " << base << " was still waiting";
    query.join();
    return {returned, future.get()};
}

// A listener whose queue is full and that never accepts: a further connect gets no answer to
// its SYN at all, as from an address that drops everything.
struct BlackHole {
    int listener = -1;
    std::vector<int> fillers;
    std::uint16_t port = 0;
    bool ok = false;

    BlackHole() {
        listener = lumetra::test::loopbackListener(0, port);
        if (listener < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Connect until one stays unanswered: the queue is then full.
        for (int i = 0; i < 16 && !ok; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers.push_back(fd);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            ok = ::poll(&p, 1, 500) == 0;
        }
    }
    ~BlackHole() {
        for (int fd : fillers) ::close(fd);
        if (listener >= 0) ::close(listener);
    }
};

}  // namespace

// {"online": true/false} counts whatever the status; anything else is no answer.
TEST(RemoteStatus, AnswersOfTheService) {
    struct Case {
        int status;
        std::string body;
        std::optional<bool> expected;
    };
    for (const auto& c : std::vector<Case>{{200, R"({"online": true})", true},
                                           {200, R"({"online": false})", false},
                                           {503, R"({"online": false})", false},
                                           {404, R"({"online": true, "x": 1})", true},
                                           {200, R"({"online": "yes"})", std::nullopt},
                                           {200, "", std::nullopt},
                                           {200, "[true]", std::nullopt},
                                           {200, "online", std::nullopt}}) {
        TinyServer server(response(c.status, c.body));
        ASSERT_TRUE(server.ok());
        auto out = ask("http://127.0.0.1:" + std::to_string(server.port()), 5s);
        EXPECT_TRUE(out.returned);
        EXPECT_EQ(out.online, c.expected) << c.status << " " << c.body;
    }
}

// The request line and Host header for bases with and without a path, a trailing slash, and an
// IPv6 address.
TEST(RemoteStatus, RequestTargetAndHostHeader) {
    struct Case {
        int family;
        std::string base;  // "P" stands for the server's port
        std::string target;
        std::string host;
    };
    for (const auto& c : std::vector<Case>{
             {AF_INET, "http://127.0.0.1:P", "/v1/status/", "127.0.0.1:P"},
             {AF_INET, "http://127.0.0.1:P/", "/v1/status/", "127.0.0.1:P"},
             {AF_INET, "http://127.0.0.1:P/relay/", "/relay/v1/status/", "127.0.0.1:P"},
             {AF_INET, "http://127.0.0.1:P/relay", "/relay/v1/status/", "127.0.0.1:P"},
             {AF_INET6, "http://[::1]:P/", "/v1/status/", "[::1]:P"},
         }) {
        TinyServer server(response(200, R"({"online": true})"), c.family);
        if (!server.ok() && c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";  // the last case
        ASSERT_TRUE(server.ok());
        auto withPort = [&](std::string text) {
            auto at = text.find(":P");
            if (at != std::string::npos) text.replace(at, 2, ":" + std::to_string(server.port()));
            return text;
        };
        auto out = ask(withPort(c.base), 5s);
        EXPECT_EQ(out.online, std::optional(true)) << c.base;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.base;
        EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET " + c.target + hostID + " HTTP/1.1") << c.base;
        EXPECT_NE(requests[0].find("\r\nHost: " + withPort(c.host) + "\r\n"), std::string::npos)
            << c.base << "\n" << requests[0];
    }
}

// Nothing that fails to answer holds the query past its limit, over http and over https (a TLS
// handshake that gets no answer is as silent).
TEST(RemoteStatus, NoAnswerIsNothingWithinTheLimit) {
    TinyServer silent("");
    BlackHole hole;
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(hole.ok) << "could not fill the listener's queue";
    auto refused = lumetra::test::freeTcpPort();
    ASSERT_NE(refused, 0);
    for (const std::string& base :
         {"http://127.0.0.1:" + std::to_string(silent.port()), "https://127.0.0.1:" + std::to_string(silent.port()),
          "http://127.0.0.1:" + std::to_string(hole.port), "https://127.0.0.1:" + std::to_string(hole.port),
          "http://127.0.0.1:" + std::to_string(refused)}) {
        auto out = ask(base, 1s);
        EXPECT_TRUE(out.returned) << base;
        EXPECT_EQ(out.online, std::nullopt) << base;
    }
}
