// The rendezvous service under load on one machine: 1,000 registered hosts, then phones
// connecting at 100 a second for 10 seconds, then 40,000 push relay envelopes one after another.
// Prints the service's memory per host, the time a connect takes from the phone's frame to the
// host, the service's CPU time, and the envelopes checked per second as the nonces pile up;
// asserts nothing.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "LumetraHost/Push/PushRelay.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Identity/P256.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "LumetraNet/Rendezvous/RendezvousSocket.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "support/ChildProcess.hpp"
#include "support/TestHttps.hpp"
#include "bench/support/ProcessStats.hpp"

using namespace lumetra;
using bench::cpuSeconds;
using bench::statusKiB;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int hostCount = 1000;
constexpr int connectsPerSecond = 100;
constexpr int connectSeconds = 10;

using test::readText;



double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

std::int64_t nanos(Steady::time_point t) { return t.time_since_epoch().count(); }

struct Counter {
    Mutex lock;
    std::condition_variable_any changed;
    int done LUMETRA_GUARDED_BY(lock) = 0;
    void add() {
        LockGuard guard(lock);
        ++done;
        changed.notify_all();
    }
    int count() {
        LockGuard guard(lock);
        return done;
    }
    bool waitFor(int count, std::chrono::seconds limit) {
        UniqueLock guard(lock);
        return changed.wait_for(guard, limit, [&]() LUMETRA_REQUIRES(lock) { return done >= count; });
    }
};

// Times in milliseconds, added from the sockets' threads.
struct Samples {
    Mutex lock;
    std::vector<double> forwardMs LUMETRA_GUARDED_BY(lock);
    std::vector<double> answerMs LUMETRA_GUARDED_BY(lock);
};

// One registered host: answers every connect with a reject and records how long the connect
// took to arrive.
struct Host {
    P256PrivateKey key = P256PrivateKey::generateCompactRepresentable();
    std::string hostID = KeyFingerprint::hostID(key.publicKeyX963());
    std::shared_ptr<RendezvousSocket> socket;
};

void serveConnects(const std::shared_ptr<Host>& host, Samples& samples) {
    host->socket->receive([host, &samples](Result<json, NetError> message) {
        if (!message) return;
        if ((*message)["type"] == "connect") {
            auto sent = (*message)["request"]["sentAt"].get<std::int64_t>();
            {
                LockGuard guard(samples.lock);
                samples.forwardMs.push_back(double(nanos(Steady::now()) - sent) / 1e6);
            }
            host->socket->send({{"type", "reject"}, {"session", (*message)["session"]}, {"reason", "bench"}}, [](Status<NetError>) {});
        }
        serveConnects(host, samples);
    });
}

// POSTs each body on one kept-alive connection, one after another; the seconds each block of
// `block` requests took, or none when the connection failed.
std::optional<std::vector<double>> postInTurn(int port, const std::string& path, const std::vector<std::string>& bodies,
                                              size_t block) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    std::vector<double> seconds;
    std::string pending;
    auto blockStart = Steady::now();
    for (size_t i = 0; i < bodies.size(); ++i) {
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i];
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return std::nullopt;
        // One answer: its head, then as many bytes as its Content-Length says.
        for (;;) {
            auto head = pending.find("\r\n\r\n");
            if (head != std::string::npos) {
                auto length = pending.find("Content-Length: ");
                size_t size = length < head ? std::stoul(pending.substr(length + 16)) : 0;
                if (pending.size() >= head + 4 + size) {
                    pending.erase(0, head + 4 + size);
                    break;
                }
            }
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buffer, size_t(n));
        }
        if ((i + 1) % block == 0) {
            seconds.push_back(std::chrono::duration<double>(Steady::now() - blockStart).count());
            blockStart = Steady::now();
        }
    }
    return seconds;
}

}  // namespace

int main() {
    test::TempDir folder("lumetra-rvbench");
    const std::filesystem::path& dir = folder.path();
    test::ChildProcess service({LUMETRA_BINARY_DIR "/LumetraRendezvous/lumetra-rendezvous", "--listen", "127.0.0.1:0",
                                "--log", (dir / "service.log").string()},
                               (dir / "service.out").string());
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::string log = readText(dir / "service.log");
        auto at = log.find("listening on 127.0.0.1:");
        if (at != std::string::npos) {
            at += std::strlen("listening on 127.0.0.1:");
            port = log.substr(at, log.find(' ', at) - at);
        }
        std::this_thread::sleep_for(10ms);
    }
    if (port.empty()) {
        std::fprintf(stderr, "the service did not start: %s\n", readText(dir / "service.out").c_str());
        return 1;
    }
    auto base = boost::urls::url(boost::urls::parse_uri("http://127.0.0.1:" + port).value());
    long rssBefore = statusKiB(service.pid(), "VmRSS");

    std::vector<std::shared_ptr<Host>> hosts;
    for (int i = 0; i < hostCount; ++i) hosts.push_back(std::make_shared<Host>());
    Samples samples;
    Counter registered;
    std::atomic<int> refused{0};
    auto registerStart = Steady::now();
    for (auto& host : hosts) {
        host->socket = RendezvousSocket::create(Rendezvous::webSocketURL(base, "v1/host/" + host->hostID));
        host->socket->receive([host, &registered, &refused, &samples](Result<json, NetError> challenge) {
            if (!challenge) {
                ++refused;
                registered.add();
                return;
            }
            auto proof = Rendezvous::hostProofMessage(host->hostID, (*challenge)["nonce"].get<std::string>());
            json message = {{"type", "register"},
                            {"publicKey", crypto::base64Encode(host->key.publicKeyX963())},
                            {"signature", crypto::base64Encode(*host->key.signatureRaw(proof))},
                            {"name", "bench"}};
            host->socket->send(message, [](Status<NetError>) {});
            host->socket->receive([host, &registered, &refused, &samples](Result<json, NetError> reply) {
                if (!reply || (*reply)["type"] != "registered") ++refused;
                registered.add();
                serveConnects(host, samples);
            });
        });
    }
    bool allRegistered = registered.waitFor(hostCount, 120s);
    double registerSeconds = std::chrono::duration<double>(Steady::now() - registerStart).count();
    std::this_thread::sleep_for(500ms);
    long rssAfter = statusKiB(service.pid(), "VmRSS");

    // Phones: open, write a first frame (so the socket is surely open), then stamp and connect.
    Counter answered;
    std::mt19937 random(7);
    double cpuBefore = cpuSeconds(service.pid());
    auto connectStart = Steady::now();
    int total = connectsPerSecond * connectSeconds;
    std::vector<std::shared_ptr<RendezvousSocket>> phones;
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(connectStart + i * (1000ms / connectsPerSecond));
        auto& host = hosts[random() % hosts.size()];
        auto phone = RendezvousSocket::create(Rendezvous::webSocketURL(base, "v1/connect/" + host->hostID));
        phones.push_back(phone);
        phone->send({{"type", "warm-up"}}, [phone, &answered, &samples](Status<NetError> ok) {
            if (!ok) return answered.add();
            auto sentAt = Steady::now();
            phone->send({{"type", "connect"}, {"request", {{"purpose", "session"}, {"sentAt", nanos(sentAt)}}}},
                        [](Status<NetError>) {});
            phone->receive([phone, sentAt, &answered, &samples](Result<json, NetError>) {
                {
                    LockGuard guard(samples.lock);
                    samples.answerMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sentAt).count());
                }
                phone->close();
                answered.add();
            });
        });
    }
    bool allAnswered = answered.waitFor(total, 60s);
    double connectSecondsTaken = std::chrono::duration<double>(Steady::now() - connectStart).count();
    double cpuAfter = cpuSeconds(service.pid());
    long rssPeak = statusKiB(service.pid(), "VmHWM");

    std::vector<double> forwardMs, answerMs;
    {
        LockGuard guard(samples.lock);
        forwardMs = samples.forwardMs;
        answerMs = samples.answerMs;
    }
    std::printf("rendezvous service, one process on 127.0.0.1 (ws)\n");
    std::printf("  hosts registered:          %d of %d%s in %.2f s (%.0f registrations/s), %d refused\n",
                registered.count() - refused.load(), hostCount, allRegistered ? "" : " (timed out)", registerSeconds,
                hostCount / registerSeconds, refused.load());
    std::printf("  service memory:            %ld KiB before, %ld KiB with the hosts, peak %ld KiB\n", rssBefore,
                rssAfter, rssPeak);
    std::printf("  memory per registered host: %.1f KiB\n", double(rssAfter - rssBefore) / hostCount);
    std::printf("  connects:                  %zu answered of %d%s at %d/s over %.1f s\n", answerMs.size(), total,
                allAnswered ? "" : " (timed out)", connectsPerSecond, connectSecondsTaken);
    std::printf("  phone frame to host:       p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n",
                percentile(forwardMs, 0.5), percentile(forwardMs, 0.99), percentile(forwardMs, 1.0), forwardMs.size());
    std::printf("  connect to answer:         p50 %.2f ms, p99 %.2f ms\n", percentile(answerMs, 0.5),
                percentile(answerMs, 0.99));
    std::printf("  service CPU:               %.3f s for the connects (%.2f ms per connect, socket set-up included)\n",
                cpuAfter - cpuBefore, 1000 * (cpuAfter - cpuBefore) / double(std::max<size_t>(1, answerMs.size())));
    for (auto& host : hosts) host->socket->close();
    for (auto& phone : phones) phone->close();
    std::this_thread::sleep_for(500ms);

    // Push relay envelopes, each sound and with a fresh nonce (this service has no push key, so
    // each is checked in full and then answered 503): the rate should not fall as nonces pile up.
    constexpr size_t envelopeCount = 40000, envelopeBlock = 5000;
    auto identity = *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Mac");
    PushRelay relay(identity, base, nullptr, Clock::system());
    PushHttpRequest push;
    push.url = "https://api.push.apple.com/3/device/abcd";
    push.headers = {{"apns-push-type", "liveactivity"}};
    push.body = R"({"aps":{}})";
    auto requestText = *PushRelay::relayRequestText(push);
    std::vector<std::string> envelopes;
    for (size_t i = 0; i < envelopeCount; ++i) envelopes.push_back(*relay.envelope(requestText));
    double pushCpuBefore = cpuSeconds(service.pid());
    auto blocks = postInTurn(std::atoi(port.c_str()), "/v1/apns/" + relay.hostID(), envelopes, envelopeBlock);
    double pushCpuAfter = cpuSeconds(service.pid());
    if (!blocks) {
        std::printf("  push envelopes:            the connection failed\n");
    } else {
        std::printf("  push envelopes:            %zu in turn on one connection, per %zu:", envelopeCount, envelopeBlock);
        for (double b : *blocks) std::printf(" %.0f/s", double(envelopeBlock) / b);
        std::printf("\n  service CPU:               %.3f s for the envelopes (%.3f ms each)\n", pushCpuAfter - pushCpuBefore,
                    1000 * (pushCpuAfter - pushCpuBefore) / double(envelopeCount));
    }
    service.stop();
    return 0;
}
