#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "LumetraNet/Tls/LumetraTLS.hpp"
#include "Net/Tls/TLSServerPeer.hpp"
#include "support/Settle.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Net/Listener.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

// A listener on 127.0.0.1 with a free port; connections and states land in futures.
struct Harness {
    std::shared_ptr<SerialQueue> listenQueue = SerialQueue::create("test.listener");
    std::shared_ptr<SerialQueue> sessionQueue = SerialQueue::create("test.session");
    std::unique_ptr<Listener> listener;
    std::promise<std::unique_ptr<Connection>> accepted;

    explicit Harness(ssl_ctx_st* tls = nullptr, std::chrono::milliseconds handshake = 10s) {
        listener = Listener::create("127.0.0.1", 0, tls, listenQueue).value();
        std::promise<void> ready;
        listener->setStateHandler([&ready](Listener::State s, const std::optional<Connection::Error>&) {
            if (s == Listener::State::ready) ready.set_value();
        });
        listener->setNewConnectionHandler([this](std::unique_ptr<Connection> c) {
            try {
                accepted.set_value(std::move(c));
            } catch (const std::future_error&) {
            }
        });
        listener->setHandshakeTimeout(handshake);
        listener->start();
        EXPECT_EQ(ready.get_future().wait_for(5s), std::future_status::ready);
    }
    ~Harness() { listener->cancel(); }

    int connectClient() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        test::setSocketTimeouts(fd, 10);
        return fd;
    }
    std::unique_ptr<Connection> next() {
        auto f = accepted.get_future();
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
        return f.get();
    }
};

using StateReport = std::pair<Connection::State, std::optional<Connection::Error>>;

// Starts the connection and waits for its first state; later states go to `later`.
StateReport startAndWait(Connection& c, std::shared_ptr<SerialQueue> q,
                         std::function<void(Connection::State)> later = {}) {
    auto state = std::make_shared<std::promise<StateReport>>();
    auto first = std::make_shared<bool>(true);
    c.start(std::move(q), [state, first, later](Connection::State s, const std::optional<Connection::Error>& e) {
        if (*first) {
            *first = false;
            state->set_value({s, e});
        } else if (later) {
            later(s);
        }
    });
    auto f = state->get_future();
    EXPECT_EQ(f.wait_for(15s), std::future_status::ready);
    return f.get();
}

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
    return out;
}

}  // namespace

TEST(Connection, PlainEchoInOrderAndEndOfStream) {
    Harness h;
    int client = h.connectClient();
    auto connection = h.next();
    EXPECT_EQ(connection->remoteAddress(), "127.0.0.1");
    EXPECT_NE(connection->remotePort(), 0);
    auto [state, error] = startAndWait(*connection, h.sessionQueue);
    ASSERT_EQ(state, Connection::State::ready);
    EXPECT_FALSE(connection->pskIdentity());

    ASSERT_EQ(::write(client, "hello", 5), 5);
    std::promise<std::string> got;
    connection->receive(1, 65536, [&](Bytes data, bool complete, const std::optional<Connection::Error>& e) {
        EXPECT_TRUE(h.sessionQueue->isCurrent());
        EXPECT_FALSE(complete);
        EXPECT_FALSE(e);
        got.set_value(std::string(data.begin(), data.end()));
    });
    EXPECT_EQ(got.get_future().get(), "hello");

    // Many sends without waiting go out whole and in order, each completion once.
    std::string expected;
    std::atomic<int> completions{0};
    for (int i = 0; i < 200; ++i) {
        std::string chunk = std::to_string(i) + std::string(1000, 'x') + ";";
        expected += chunk;
        connection->send(Bytes(chunk.begin(), chunk.end()), [&](const std::optional<Connection::Error>& e) {
            EXPECT_FALSE(e);
            ++completions;
        });
    }
    std::string received;
    char buffer[8192];
    while (received.size() < expected.size()) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, size_t(n));
    }
    EXPECT_EQ(received, expected);

    ::shutdown(client, SHUT_WR);
    std::promise<bool> ended;
    connection->receive(1, 65536, [&](Bytes data, bool complete, const std::optional<Connection::Error>& e) {
        EXPECT_TRUE(data.empty());
        EXPECT_FALSE(e);
        ended.set_value(complete);
    });
    EXPECT_TRUE(ended.get_future().get());
    // The last write's completion may still be on its way from the socket's thread.
    EXPECT_TRUE(test::waitUntil([&] { return completions.load() == 200; }, std::chrono::seconds(5)));
    EXPECT_EQ(completions.load(), 200);
    ::close(client);
}

// A refusal writes its message and cancels while the peer's own bytes lie unread: the peer
// must still read the message and a clean end, not a reset.
TEST(Connection, CancelAfterSendDeliversTheBytesDespiteUnreadInput) {
    Harness h;
    int client = h.connectClient();
    std::string junk(200000, 'j');
    auto writer = std::async(std::launch::async, [&] { return ::write(client, junk.data(), junk.size()); });
    auto connection = h.next();
    std::promise<void> cancelled;
    auto ready = startAndWait(*connection, h.sessionQueue, [&](Connection::State s) {
        if (s == Connection::State::cancelled) cancelled.set_value();
    });
    ASSERT_EQ(ready.first, Connection::State::ready);
    std::this_thread::sleep_for(100ms);  // let the junk arrive
    // Large enough that much of it still sits in the send buffer when the cancel comes.
    std::string message(4 << 20, 'r');
    connection->send(Bytes(message.begin(), message.end()), [&](const std::optional<Connection::Error>&) { connection->cancel(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readAll(client).size(), message.size());
    EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
    writer.wait();
    ::close(client);
}

// A send completes only once the kernel holds little of it unsent, plain or TLS: a peer that
// stops reading leaves the rest of the sends waiting with us (where a sender can still drop
// them), not megabytes in the socket's buffer. Once it reads again everything arrives in order.
TEST(Connection, SendsCompleteOnlyAsTheBytesLeaveTheSocket) {
    const LumetraTLS::Key device{"dev-0123456789abcdef", Bytes(32, 7)};
    auto server = LumetraTLS::parameters({device});
    ASSERT_TRUE(server.ok());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Harness h(tls ? server->native() : nullptr);
        // The peer's window stays small, so what it takes says little about where ours waits.
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 32 * 1024;
        ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(h.listener->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        test::setSocketTimeouts(client, 10);
        SSL* ssl = nullptr;
        auto clientContext = LumetraTLS::clientParameters(device);
        std::future<bool> handshake;
        if (tls) {
            ssl = SSL_new(clientContext->native());
            SSL_set_fd(ssl, client);
            handshake = std::async(std::launch::async, [ssl] { return SSL_connect(ssl) == 1; });
        }
        auto connection = h.next();
        ASSERT_EQ(startAndWait(*connection, h.sessionQueue).first, Connection::State::ready);
        if (tls) {
            ASSERT_TRUE(handshake.get());
        }

        constexpr int chunks = 400, chunkSize = 8000;
        std::atomic<std::int64_t> completed{0};
        std::string expected;
        for (int i = 0; i < chunks; ++i) {
            std::string chunk = std::to_string(i) + ";" + std::string(chunkSize, char('a' + i % 26));
            expected += chunk;
            connection->send(Bytes(chunk.begin(), chunk.end()), [&, n = chunk.size()](const auto& e) {
                EXPECT_FALSE(e);
                completed += std::int64_t(n);
            });
        }
        std::this_thread::sleep_for(300ms);
        // The peer's buffers take a few hundred kilobytes at most; ours must add little to that.
        EXPECT_LT(completed.load(), 600'000) << "of " << expected.size();
        // Small messages sent ahead pass the waiting sends, whole and in their own order.
        const std::string first = "<ahead one>", second = "<ahead two>";
        const auto completedBefore = size_t(completed.load());
        for (auto& text : {first, second}) connection->sendAhead(Bytes(text.begin(), text.end()), nullptr);

        std::string received;
        char buffer[16384];
        const size_t total = expected.size() + first.size() + second.size();
        while (received.size() < total) {
            int n = tls ? SSL_read(ssl, buffer, sizeof buffer) : int(::read(client, buffer, sizeof buffer));
            ASSERT_GT(n, 0);
            received.append(buffer, size_t(n));
        }
        const auto firstAt = received.find(first), secondAt = received.find(second);
        ASSERT_NE(secondAt, std::string::npos);
        EXPECT_EQ(secondAt, firstAt + first.size());
        EXPECT_LT(secondAt, completedBefore + 2 * (chunkSize + 8)) << "behind the sends that waited";
        received.erase(firstAt, first.size() + second.size());
        EXPECT_EQ(received, expected);
        EXPECT_TRUE(test::waitUntil([&] { return completed.load() == std::int64_t(expected.size()); }, 5s));
        connection->cancel();
        if (ssl) SSL_free(ssl);
        ::close(client);
    }
}

TEST(Connection, TlsHandshakeOutcomes) {
    const LumetraTLS::Key device{"dev-0123456789abcdef", Bytes(32, 7)};
    auto server = LumetraTLS::parameters({device, {"pair-fedcba9876543210", Bytes(32, 8)}});
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::optional<LumetraTLS::Key> clientKey;  // none: a peer that never speaks
        bool ready;
        const char* errorText;
    };
    const Case cases[] = {
        {"paired key", device, true, nullptr},
        {"wrong secret", LumetraTLS::Key{device.identity, Bytes(32, 9)}, false, nullptr},
        {"unknown identity", LumetraTLS::Key{"dev-1111111111111111", Bytes(32, 7)}, false, nullptr},
        {"silent peer", std::nullopt, false, "TLS handshake timed out"},
    };
    for (const auto& c : cases) {
        Harness h(server->native(), 500ms);
        int client = h.connectClient();
        std::future<bool> clientDone;
        if (c.clientKey) {
            clientDone = std::async(std::launch::async, [&] {
                auto ctx = LumetraTLS::clientParameters(*c.clientKey);
                SSL* ssl = SSL_new(ctx->native());
                SSL_set_fd(ssl, client);
                bool ok = SSL_connect(ssl) == 1;
                if (ok) {
                    SSL_write(ssl, "x", 1);
                    char b;
                    SSL_read(ssl, &b, 1);
                }
                SSL_free(ssl);
                return ok;
            });
        }
        auto connection = h.next();
        auto [state, error] = startAndWait(*connection, h.sessionQueue);
        if (c.ready) {
            ASSERT_EQ(state, Connection::State::ready) << c.name;
            EXPECT_EQ(connection->pskIdentity(), device.identity);
            connection->send(Bytes{'y'}, {});
        } else {
            ASSERT_EQ(state, Connection::State::failed) << c.name;
            ASSERT_TRUE(error) << c.name;
            EXPECT_TRUE(error->tls) << c.name << ": " << error->text;
            if (c.errorText) {
                EXPECT_EQ(error->text, c.errorText);
            }
            EXPECT_FALSE(connection->pskIdentity());
        }
        if (clientDone.valid()) {
            EXPECT_EQ(clientDone.get(), c.ready) << c.name;
        }
        connection->cancel();
        ::close(client);
    }
}

TEST(Listener, BadAddressAndBusyPortFail) {
    auto queue = SerialQueue::create("test.listener");
    EXPECT_FALSE(Listener::create("not-an-address", 0, nullptr, queue).ok());

    Harness first;
    auto second = Listener::create("127.0.0.1", first.listener->port(), nullptr, queue).value();
    std::promise<std::string> failed;
    second->setStateHandler([&](Listener::State s, const std::optional<Connection::Error>& e) {
        failed.set_value(s == Listener::State::failed && e ? e->text : "ready");
    });
    second->start();
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_NE(f.get(), "ready");
}

// With every descriptor taken, accept fails; the listener waits and takes the peers once some are free.
TEST(Listener, OutOfDescriptorsWaitsInsteadOfClosing) {
#ifdef LUMETRA_SANITIZED
    GTEST_SKIP() << "UBSan's checks need descriptors of their own and misreport without them";
#endif
    Harness h;
    lumetra::Mutex lock;
    std::vector<std::unique_ptr<Connection>> accepted;
    std::optional<Listener::State> laterState;
    h.listener->setStateHandler([&](Listener::State s, const std::optional<Connection::Error>&) {
        lumetra::LockGuard g(lock);
        laterState = s;
    });
    h.listener->setNewConnectionHandler([&](std::unique_ptr<Connection> c) {
        lumetra::LockGuard g(lock);
        accepted.push_back(std::move(c));
    });
    int clients[3];
    for (int& fd : clients) fd = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(h.listener->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::this_thread::sleep_for(300ms);  // accept runs into EMFILE meanwhile
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &was);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            lumetra::LockGuard g(lock);
            if (accepted.size() == 3) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    lumetra::LockGuard g(lock);
    EXPECT_EQ(accepted.size(), 3u);
    EXPECT_FALSE(laterState) << "the listener reported a state change";
    accepted.clear();
    for (int fd : clients) ::close(fd);
}

// New keys on a listening socket: the next connection handshakes with them, the old key no
// longer opens it, and the socket is the one it was (a peer in its backlog is not reset).
TEST(Listener, ReplacedKeysHoldForTheNextConnectionOnTheSameSocket) {
    const LumetraTLS::Key before{"dev-0123456789abcdef", Bytes(32, 7)};
    const LumetraTLS::Key after{"dev-fedcba9876543210", Bytes(32, 8)};
    auto first = LumetraTLS::parameters({before});
    auto second = LumetraTLS::parameters({before, after});
    auto third = LumetraTLS::parameters({after});
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    Harness h(first->native(), 2s);
    const auto port = h.listener->port();
    ::signal(SIGPIPE, SIG_IGN);  // the refused client's last write
    h.listener->replaceTls(second->native());
    h.listener->replaceTls(third->native());
    EXPECT_EQ(h.listener->port(), port);

    auto handshake = [&](int fd, const LumetraTLS::Key& key) {
        return std::async(std::launch::async, [fd, key] {
            auto ctx = LumetraTLS::clientParameters(key);
            SSL* ssl = SSL_new(ctx->native());
            SSL_set_fd(ssl, fd);
            bool ok = SSL_connect(ssl) == 1;
            SSL_free(ssl);
            return ok;
        });
    };
    struct Case {
        const char* name;
        const LumetraTLS::Key& key;
        bool ready;
    };
    const Case cases[] = {{"the new key", after, true}, {"the old key", before, false}};
    for (const auto& c : cases) {
        h.accepted = {};
        int client = h.connectClient();
        auto done = handshake(client, c.key);
        auto connection = h.next();
        auto [state, error] = startAndWait(*connection, h.sessionQueue);
        EXPECT_EQ(state, c.ready ? Connection::State::ready : Connection::State::failed) << c.name;
        EXPECT_EQ(done.get(), c.ready) << c.name;
        connection->cancel();
        ::close(client);
    }
}
