#pragma once
// coturn's turnserver as the STUN and TURN server of a test, with time-limited credentials from
// a shared secret (--use-auth-secret), as a rendezvous service hands them out. Each server has
// its own port and folder; it may run inside a network namespace of the test.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LumetraNet/Common/UDPSocket.hpp"
#include "LumetraNet/Rendezvous/TurnCredentials.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "support/ChildProcess.hpp"
#include "support/FreePort.hpp"
#include "support/StunProbe.hpp"
#include "support/TempDir.hpp"

namespace lumetra::test {

// Moves the calling thread into a named network namespace (as made by "ip netns add").
inline bool enterNamespace(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Runs `work` on a thread of its own that first enters the named network namespace (none: the
// caller's), so the sockets it opens live there.
template <class F>
auto inNamespace(const std::string& ns, F work) -> decltype(work()) {
    using R = decltype(work());
    std::promise<R> result;
    std::thread([&] {
        if (!ns.empty()) enterNamespace(ns);
        result.set_value(work());
    }).join();
    return result.get_future().get();
}

class TurnServer {
public:
    static constexpr const char* secret = "lumetra-test-secret";

    // Listens (and relays) on `ip`:`port`, inside `ns` when given.
    TurnServer(std::string ip, std::uint16_t port, std::string ns = "", bool loopbackPeers = true)
        : ip_(std::move(ip)), port_(port), ns_(std::move(ns)), dir_("lumetra-path-turn") {
        std::vector<std::string> args;
        if (!ns_.empty()) args = {"ip", "netns", "exec", ns_};
        for (std::string a : {"turnserver", "-n", "--no-cli", "--no-tcp", "--no-tls", "--no-dtls", "--use-auth-secret",
                              "--realm=lumetra.test", "--relay-threads=2", "--verbose", "--simple-log", "--no-stdout-log"})
            args.push_back(a);
        args.push_back(std::string("--static-auth-secret=") + secret);
        args.push_back("--listening-ip=" + ip_);
        args.push_back("--relay-ip=" + ip_);
        args.push_back("--listening-port=" + std::to_string(port_));
        args.push_back("--pidfile=" + (dir_ / "turnserver.pid").string());
        args.push_back("--log-file=" + (dir_ / "turnserver.log").string());
        args.push_back("--db=" + (dir_ / "turndb").string());
        if (loopbackPeers) args.push_back("--allow-loopback-peers");
        process_ = std::make_unique<ChildProcess>(args, (dir_ / "stdout").string());
        ready_ = process_->started() && waitUntilAnswering();
    }

    bool ready() const { return ready_; }
    std::string ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    std::string log() const { return readText(dir_ / "turnserver.log"); }

    // What a rendezvous service issues: "<expiry>:<name>" and base64 of HMAC-SHA1 under the
    // secret (coturn's REST API credentials).
    static TurnCredentials credentials(const std::string& name) {
        auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                          .count();
        auto username = std::to_string(expiry) + ":" + name;
        auto mac = crypto::hmacSha1(asBytes(secret), asBytes(username));
        return {username, crypto::base64Encode(ByteView(mac.data(), mac.size()))};
    }

private:
    bool waitUntilAnswering() {
        return inNamespace(ns_, [&] { return answersStun(*SocketAddress::parse(ip_, port_)); });
    }

    std::string ip_;
    std::uint16_t port_;
    std::string ns_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace lumetra::test
