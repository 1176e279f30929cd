#pragma once
// A HostServer with its own connection log, pairing store and Tailscale tool stand-in in a
// fresh folder, a manual clock for its 5-second checks, an own address the test sets, and the
// events it raised. Plus a small phone: a socket (plain or TLS with a key) that sends frames and
// collects the messages it gets back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraNet/Tls/LumetraTLS.hpp"
#include "Host/Session/SessionFakes.hpp"
#include "support/FakeTailscale.hpp"
#include "support/FreePort.hpp"
#include "support/Settle.hpp"
#include "support/TempDir.hpp"

namespace lumetra::test {

inline std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

class ServerHarness {
public:
    ServerHarness() {
        log_ = std::make_unique<ConnectionLog>(dir_ / "state", clock);
        store = PairingStore::create(dir_ / "paired-devices.json", clock, log_.get(), &notifications_);
    }
    // A session's close may still hold the server for a moment after it is let go; once
    // stopped, nothing of it reaches the log, the store or the events freed below.
    ~ServerHarness() {
        if (server) server->stop();
        server.reset();
    }

    ManualClock clock;
    FakeTailscale tool;
    std::shared_ptr<PairingStore> store;
    std::shared_ptr<HostServer> server;
    std::shared_ptr<FakeEnvironment> sessions;

    void setOwnAddress(std::optional<std::string> address) {
        std::lock_guard guard(lock_);
        ownAddress_ = std::move(address);
    }

    void start(HostConfig config) {
        HostServer::Environment env;
        env.clock = &clock;
        env.pairingStore = store.get();
        env.connectionLog = log_.get();
        env.notifications = &notifications_;
        // Sessions see a computer of their own: the server's admission is what is under test.
        sessions = std::make_shared<FakeEnvironment>();
        sessions->name = hostName();
        env.sessions = SessionEnvironment::of(sessions);
        env.ownTailscaleAddress = [this] {
            std::lock_guard guard(lock_);
            return ownAddress_;
        };
        server = HostServer::create(std::move(config), env);
        server->onEvent = [this](const ServerEvent& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
        };
        server->start();
        settle();
    }
    // Lets queued server work (and one hop back to it) run.
    void settle() { test::settle({&server->queue()}, 3); }
    void tick() {
        clock.advance(std::chrono::seconds(5));
        settle();
    }

    std::vector<ServerEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    template <class E>
    std::vector<E> eventsOf() const {
        std::vector<E> out;
        for (const auto& e : events()) {
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        }
        return out;
    }
    // The connection log's lines without their time stamps.
    std::vector<std::string> logLines() const {
        (void)log_->lastLineAfterPending();
        std::ifstream in(log_->fileURL());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    size_t countLines(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : logLines()) n += l.starts_with(prefix);
        return n;
    }
    // Waits (real time) until some log line starts with `prefix`.
    bool waitForLine(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(15)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (countLines(prefix)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A paired phone's key.
    LumetraTLS::Key pairPhone(const std::string& name = "Alice's iPhone") {
        auto pending = store->beginPairing();
        auto device = store->confirmPairing(pending.key.identity, name);
        return {device->id, device->key};
    }

private:
    TempDir dir_{"lumetra-server-test"};
    std::unique_ptr<ConnectionLog> log_;
    NotificationCenter notifications_;
    mutable std::mutex lock_;
    std::optional<std::string> ownAddress_;
    std::vector<ServerEvent> events_;
};

// The phone end of one connection: plain, or TLS 1.2 with a pre-shared key.
class TestPhone {
public:
    TestPhone(const std::string& host, uint16_t port, std::optional<LumetraTLS::Key> key = std::nullopt) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected && key) {
            context_.emplace(LumetraTLS::clientParameters(*key).value());
            ssl_ = SSL_new(context_->native());
            SSL_set_fd(ssl_, fd_);
            handshake = SSL_connect(ssl_) == 1;
        }
    }
    ~TestPhone() {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }

    bool connected = false;
    bool handshake = false;

    bool send(const Message& m) { return sendRaw(framed(m).value()); }
    bool sendRaw(const Bytes& bytes) {
        if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` messages came or the stream ended (or 10 s of silence).
    std::vector<Message> receive(size_t count) {
        while (messages_.size() < count) {
            uint8_t buffer[65536];
            int n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : static_cast<int>(::read(fd_, buffer, sizeof buffer));
            if (n <= 0) {
                ended = true;
                break;
            }
            auto got = decoder_.append(ByteView(buffer, static_cast<size_t>(n)));
            if (!got) break;
            for (auto& m : *got) messages_.push_back(std::move(m));
        }
        return messages_;
    }
    // True when the host closed the stream (after anything still pending).
    bool waitForEnd() {
        receive(SIZE_MAX);
        return ended;
    }
    bool ended = false;

private:
    int fd_ = -1;
    std::optional<LumetraTLS::Context> context_;
    SSL* ssl_ = nullptr;
    FrameDecoder decoder_;
    std::vector<Message> messages_;
};

}  // namespace lumetra::test
