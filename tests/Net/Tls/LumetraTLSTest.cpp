#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "LumetraNet/Tls/LumetraTLS.hpp"
#include "Net/Tls/TLSServerPeer.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

using namespace lumetra;
using LumetraTLS::Key;

namespace {

struct ClientOutcome {
    bool handshake = false;
    bool resumed = false;
    std::string received;
};

// Our client context against our server context over a socket pair; the server runs on a
// thread of its own. `session`, when given, is offered for resumption and replaced by the new one.
std::pair<ClientOutcome, test::ServedConnection> connect(const LumetraTLS::Context& server, const Key& clientKey,
                                                        SSL_SESSION** session = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto served = std::async(std::launch::async, [&] { return test::serveOne(server, fds[0], "pong\n"); });

    ClientOutcome outcome;
    auto client = LumetraTLS::clientParameters(clientKey);
    EXPECT_TRUE(client.ok());
    test::setSocketTimeouts(fds[1], 10);
    SSL* ssl = SSL_new(client->native());
    SSL_set_fd(ssl, fds[1]);
    if (session && *session) SSL_set_session(ssl, *session);
    if (SSL_connect(ssl) == 1) {
        outcome.handshake = true;
        outcome.resumed = SSL_session_reused(ssl) == 1;
        SSL_write(ssl, "ping\n", 5);
        char buffer[64];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) outcome.received.append(buffer, size_t(n));
        if (session) {
            if (*session) SSL_SESSION_free(*session);
            *session = SSL_get1_session(ssl);
        }
    }
    SSL_free(ssl);
    close(fds[1]);
    return {outcome, served.get()};
}

Bytes filled(std::uint8_t value, size_t count = LumetraTLS::keyLength) { return Bytes(count, value); }

// A thread that ends only when the process exits, after the exit handlers registered while the
// tests ran, as the dispatch pool's threads do.
class LateThread {
public:
    LateThread() : thread_([this] { loop(); }) {}
    ~LateThread() {
        {
            lumetra::LockGuard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void run(std::function<void()> work) {
        std::promise<void> done;
        {
            lumetra::LockGuard lock(mutex_);
            work_ = [&] {
                work();
                done.set_value();
            };
        }
        wake_.notify_all();
        done.get_future().get();
    }

private:
    void loop() {
        lumetra::UniqueLock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&]() LUMETRA_REQUIRES(mutex_) { return stopping_ || work_; });
            if (stopping_) return;
            auto work = std::exchange(work_, nullptr);
            work();
        }
    }
    lumetra::Mutex mutex_;
    std::condition_variable_any wake_;
    std::function<void()> work_ LUMETRA_GUARDED_BY(mutex_);
    bool stopping_ LUMETRA_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

LateThread lateThread;

}  // namespace

// Run alone (as CTest runs each test), the context is OpenSSL's first use. With OpenSSL's exit
// handler the late thread's OpenSSL state would outlive its key and leak (LeakSanitizer).
TEST(LumetraTLS, FirstUseOnALongLivedThreadLeavesNothingAtExit) {
    lateThread.run([] {
        auto server = LumetraTLS::parameters({Key{"dev-a", filled(1)}});
        ASSERT_TRUE(server.ok());
        SSL* ssl = SSL_new(server->native());
        EXPECT_NE(ssl, nullptr);
        SSL_free(ssl);
    });
}

TEST(LumetraTLS, HandshakeNeedsAKeyOfTheTable) {
    const Key pending{"pair-0123456789abcdef", filled(1)};
    const Key device{"dev-fedcba9876543210", filled(2)};
    const Key nonASCII{"dev-テレフォン-é", filled(3)};
    auto server = LumetraTLS::parameters({pending, device, nonASCII});
    ASSERT_TRUE(server.ok()) << server.error();

    struct Case {
        const char* note;
        Key client;
        bool succeeds;
    };
    const Case cases[] = {
        {"pending pairing key", pending, true},
        {"device key", device, true},
        {"identity outside ASCII, as UTF-8 bytes", nonASCII, true},
        {"wrong secret", {device.identity, filled(9)}, false},
        {"secret one byte short", {device.identity, filled(2, 31)}, false},
        {"unknown identity", {"dev-0000000000000000", device.secret}, false},
        {"identity differs in case", {"DEV-FEDCBA9876543210", device.secret}, false},
        {"identity is a prefix", {"dev-fedcba987654321", device.secret}, false},
        {"identity is longer", {"dev-fedcba98765432100", device.secret}, false},
        {"empty identity", {"", device.secret}, false},
    };
    for (const auto& c : cases) {
        auto [client, served] = connect(*server, c.client);
        EXPECT_EQ(client.handshake, c.succeeds) << c.note;
        EXPECT_EQ(served.handshake, c.succeeds) << c.note;
        if (c.succeeds) {
            EXPECT_EQ(served.identity, c.client.identity) << c.note;
            EXPECT_EQ(served.version, "TLSv1.2") << c.note;
            EXPECT_EQ(served.cipher, "ECDHE-PSK-CHACHA20-POLY1305") << c.note;
            EXPECT_EQ(served.received, "ping\n") << c.note;
            EXPECT_EQ(client.received, "pong\n") << c.note;
        }
    }
}

namespace {

// Both ends in this thread over memory BIOs; `rewrite` may change the client's bytes on the way.
// The server's first error reason, or 0 when both handshakes completed.
unsigned long handshakeInMemory(const LumetraTLS::Context& server, const LumetraTLS::Context& client,
                                const std::function<void(std::string&)>& rewrite) {
    SSL* s = SSL_new(server.native());
    SSL* c = SSL_new(client.native());
    SSL_set_bio(s, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(c, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    auto move = [](SSL* from, SSL* to, const std::function<void(std::string&)>* edit) {
        char buffer[4096];
        std::string bytes;
        int n;
        while ((n = BIO_read(SSL_get_wbio(from), buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
        if (edit) (*edit)(bytes);
        BIO_write(SSL_get_rbio(to), bytes.data(), int(bytes.size()));
    };
    ERR_clear_error();
    unsigned long reason = 0;
    bool serverDone = false, clientDone = false;
    for (int round = 0; round < 10 && !(serverDone && clientDone) && reason == 0; ++round) {
        clientDone = SSL_do_handshake(c) == 1;
        move(c, s, &rewrite);
        int r = SSL_do_handshake(s);
        serverDone = r == 1;
        if (r <= 0 && SSL_get_error(s, r) == SSL_ERROR_SSL) reason = ERR_GET_REASON(ERR_peek_error());
        move(s, c, nullptr);
    }
    if (reason == 0 && !(serverDone && clientDone)) reason = ~0ul;
    SSL_free(s);
    SSL_free(c);
    ERR_clear_error();
    return reason;
}

}  // namespace

// OpenSSL gives the PSK lookup the identity cut at its first zero byte. A client naming
// "dev-a", a zero byte and more, while holding dev-a's secret, must be refused as an unknown
// identity, not looked up as "dev-a". No client library sends such an identity, so the test
// changes one byte of the ClientKeyExchange on the wire.
TEST(LumetraTLS, IdentityWithAZeroByteIsUnknown) {
    const Key key{"dev-a", filled(3)};
    auto server = LumetraTLS::parameters({key});
    auto client = LumetraTLS::clientParameters({"dev-a#junk", key.secret});
    ASSERT_TRUE(server.ok() && client.ok());
    bool rewritten = false;
    auto reason = handshakeInMemory(*server, *client, [&](std::string& bytes) {
        if (auto at = bytes.find("dev-a#junk"); at != std::string::npos) {
            bytes[at + 5] = '\0';
            rewritten = true;
        }
    });
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(reason, unsigned(SSL_R_PSK_IDENTITY_NOT_FOUND));
    // The same client unchanged names an unknown identity too; with the full identity in the
    // table, the same path completes.
    EXPECT_EQ(handshakeInMemory(*server, *client, [](std::string&) {}), unsigned(SSL_R_PSK_IDENTITY_NOT_FOUND));
    auto full = LumetraTLS::parameters({key, {"dev-a#junk", key.secret}});
    EXPECT_EQ(handshakeInMemory(*full, *client, [](std::string&) {}), 0u);
}

TEST(LumetraTLS, EmptyTableAdmitsNobody) {
    auto server = LumetraTLS::parameters({});
    ASSERT_TRUE(server.ok());
    auto [client, served] = connect(*server, {"pair-0123456789abcdef", filled(1)});
    EXPECT_FALSE(client.handshake);
    EXPECT_FALSE(served.handshake);
}

TEST(LumetraTLS, KeepsItsOwnCopyOfTheTable) {
    std::vector<Key> keys{{"dev-a", filled(4)}};
    auto server = LumetraTLS::parameters(keys);
    ASSERT_TRUE(server.ok());
    keys[0].secret = filled(5);
    keys.push_back({"dev-b", filled(6)});
    EXPECT_TRUE(connect(*server, {"dev-a", filled(4)}).first.handshake);
    EXPECT_FALSE(connect(*server, {"dev-a", filled(5)}).first.handshake);
    EXPECT_FALSE(connect(*server, {"dev-b", filled(6)}).first.handshake);
}

// A second connection offering the first one's session must run a full handshake: no cache,
// no tickets.
TEST(LumetraTLS, SessionsAreNeverResumed) {
    const Key key{"dev-a", filled(7)};
    auto server = LumetraTLS::parameters({key});
    ASSERT_TRUE(server.ok());
    SSL_SESSION* session = nullptr;
    auto first = connect(*server, key, &session).first;
    ASSERT_TRUE(first.handshake);
    ASSERT_NE(session, nullptr);
    auto second = connect(*server, key, &session).first;
    EXPECT_TRUE(second.handshake);
    EXPECT_FALSE(second.resumed);
    SSL_SESSION_free(session);
}

// The context stays usable after ownership moves to another holder (as asio::ssl::context
// takes it), and an SSL made from it outlives our handle.
TEST(LumetraTLS, ReleaseHandsOverTheReference) {
    const Key key{"dev-a", filled(8)};
    auto made = LumetraTLS::parameters({key});
    ASSERT_TRUE(made.ok());
    SSL* ssl = SSL_new(made->native());
    SSL_CTX* owned = made->release();
    EXPECT_EQ(made->native(), nullptr);
    SSL_CTX_free(owned);
    EXPECT_EQ(SSL_get_SSL_CTX(ssl), owned);  // still alive through the SSL's reference
    SSL_free(ssl);
}

TEST(LumetraTLS, ClientRefusesKeysTLS12CannotCarry) {
    const Key cases[] = {
        {std::string("dev-a\0b", 7), filled(1)},
        {std::string(257, 'a'), filled(1)},
        {"dev-a", {}},
        {"dev-a", filled(1, 513)},
    };
    for (const auto& key : cases) {
        auto made = LumetraTLS::clientParameters(key);
        ASSERT_FALSE(made.ok()) << key.identity.size();
        // The key is at fault, not the library: the caller drops the key and may go on.
        EXPECT_EQ(made.error().next, LumetraTLS::SetupError::Next::drop);
    }
    EXPECT_TRUE(LumetraTLS::clientParameters({std::string(256, 'a'), filled(1)}).ok());
}

TEST(LumetraTLS, KeyEquality) {
    const Key base{"dev-a", filled(1)};
    Bytes lastByte = filled(1);
    lastByte.back() = 2;
    EXPECT_TRUE(base == Key({"dev-a", filled(1)}));
    EXPECT_FALSE(base == Key({"dev-a", lastByte}));
    EXPECT_FALSE(base == Key({"dev-a", filled(1, 31)}));
    EXPECT_FALSE(base == Key({"dev-b", filled(1)}));
}

TEST(LumetraTLS, Generators) {
    for (const char* prefix : {"pair-", "dev-", ""}) {
        std::string id = LumetraTLS::randomID(prefix);
        ASSERT_EQ(id.size(), std::string_view(prefix).size() + 16) << id;
        EXPECT_TRUE(id.starts_with(prefix));
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", std::string_view(prefix).size()), std::string::npos) << id;
        EXPECT_NE(id, LumetraTLS::randomID(prefix));
    }
    Key key = LumetraTLS::randomKey("dev-ü");
    EXPECT_EQ(key.identity, "dev-ü");
    EXPECT_EQ(key.secret.size(), LumetraTLS::keyLength);
    EXPECT_NE(key.secret, LumetraTLS::randomKey("dev-ü").secret);
    EXPECT_TRUE(LumetraTLS::randomBytes(0).empty());
    EXPECT_EQ(LumetraTLS::randomBytes(5).size(), 5u);
}
