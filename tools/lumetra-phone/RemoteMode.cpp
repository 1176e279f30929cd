#include "tools/lumetra-phone/RemoteMode.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <cstring>

#include <nlohmann/json.hpp>

#include "LumetraNet/Phone/RemoteConnector.hpp"
#include "Platform/Files/Files.hpp"

namespace lumetra::phone {

using nlohmann::json;

namespace {

std::shared_ptr<const SoftwareIdentity> phoneKey(const std::filesystem::path& keyFile, std::string& error) {
    auto identity = SoftwareIdentity::loadOrCreate(keyFile, "lumetra-phone");
    if (!identity) {
        error = identity.error().description;
        return nullptr;
    }
    return *identity;
}

struct ServerOption {
    std::string host;
    std::optional<std::uint16_t> port;
};

// "host" or "host:port" with a port in 1...65535; none otherwise.
std::optional<ServerOption> serverOption(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return text.empty() ? std::nullopt : std::optional(ServerOption{text, std::nullopt});
    auto host = text.substr(0, colon), digits = text.substr(colon + 1);
    if (host.empty() || digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    auto port = std::stoul(digits);
    if (port == 0 || port > 65535) return std::nullopt;
    return ServerOption{host, static_cast<std::uint16_t>(port)};
}

bool writeAll(int fd, const std::uint8_t* data, size_t size) {
    while (size > 0) {
        auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int pairRemote(const RemotePairingLink& link, const std::filesystem::path& keyFile, const std::string& deviceName,
               const std::filesystem::path& deviceFile) {
    std::string error;
    // A key made for this pairing goes again when the pairing fails: no key without its device file.
    std::error_code ignored;
    const bool keyWasThere = std::filesystem::exists(std::filesystem::symlink_status(keyFile, ignored));
    auto forgetNewKey = [&] {
        if (!keyWasThere) std::filesystem::remove(keyFile, ignored);
    };
    auto identity = phoneKey(keyFile, error);
    if (!identity) {
        std::cerr << "phone key: " << error << "\n";
        forgetNewKey();
        return 1;
    }
    std::promise<Result<RemoteHost, RemoteConnector::Failure>> done;
    auto future = done.get_future();
    RemoteConnector::pair(link, identity, deviceName, SerialQueue::create("phone.pair"),
                          [&](Result<RemoteHost, RemoteConnector::Failure> r) { done.set_value(std::move(r)); });
    auto outcome = future.get();
    if (!outcome) {
        std::cout << (outcome.error().refused ? "refused: " : "failed: ") << outcome.error().description << std::endl;
        forgetNewKey();
        return 2;
    }
    json device = {{"remoteHost", json::parse(outcome->toJSON())}, {"phoneKey", std::filesystem::absolute(keyFile).string()}};
    if (auto saved = saveDeviceFile(deviceFile, device.dump(2) + "\n"); !saved) {
        std::cerr << saved.error() << "\n";
        forgetNewKey();
        return 1;
    }
    std::cout << "paired with " << outcome->name << " (" << outcome->hostID << ") through the rendezvous service; saved to "
              << deviceFile.string() << std::endl;
    return 0;
}

Status<std::string> saveDeviceFile(const std::filesystem::path& deviceFile, const std::string& text) {
    auto written = files::writeAtomically(deviceFile, asBytes(text), 0600);
    if (!written) return fail("cannot write the device file " + deviceFile.string() + ": " + written.error().message());
    return {};
}

std::optional<std::pair<RemoteHost, std::filesystem::path>> readRemoteDevice(const std::filesystem::path& deviceFile) {
    std::ifstream in(deviceFile);
    auto j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("remoteHost") || !j["phoneKey"].is_string()) return std::nullopt;
    auto host = RemoteHost::fromJSON(j["remoteHost"].dump());
    if (!host) return std::nullopt;
    return std::pair{*host, std::filesystem::path(j["phoneKey"].get<std::string>())};
}

int remoteStatus(const RemoteHost& host) {
    auto online = RemoteConnector::isOnline(host.hostID, host.rendezvous);
    std::cout << (!online ? "unknown" : *online ? "online" : "offline") << std::endl;
    return !online ? 2 : *online ? 0 : 1;
}

// What the QUIC stream's callbacks reach. They run on the stream's queue and can still arrive
// after the bridge is gone (closing the transport fails the pending receive), so they hold it
// weakly.
struct StreamCarrier : std::enable_shared_from_this<StreamCarrier> {
    std::shared_ptr<RemoteTransport> transport;
    std::atomic<int> peerFD{-1};

    void closePeer() {
        if (int fd = peerFD.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    // QUIC to TCP, one receive at a time.
    void receiveFromHost() {
        QuicStream* stream = transport->connection.get();
        stream->receive(1, 65536, [weak = weak_from_this()](Bytes data, bool complete,
                                                            const std::optional<Connection::Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            int fd = self->peerFD.load();
            if (!data.empty() && fd >= 0 && !writeAll(fd, data.data(), data.size())) return self->closePeer();
            if (error || complete) return self->closePeer();
            self->receiveFromHost();
        });
    }
};

struct RemoteBridge::Impl {
    std::shared_ptr<StreamCarrier> carrier = std::make_shared<StreamCarrier>();
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("phone.remote.stream");
    int listenFD = -1;
    std::uint16_t port = 0;
    std::thread pump;
    std::atomic<bool> stopping{false};
    std::uint64_t carried = 0;  // bytes handed to the QUIC stream (the pump's, read after its join)
    std::atomic<bool> pumpDone{false};

    ~Impl() {
        // The tool has closed its end by now: the pump still carries what it reads up to the
        // end of the stream (the bye) before the socket goes.
        auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!pumpDone && carrier->peerFD.load() >= 0 && std::chrono::steady_clock::now() < drained)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopping = true;
        if (int fd = carrier->peerFD.exchange(-1); fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        if (listenFD >= 0) {
            ::shutdown(listenFD, SHUT_RDWR);
            ::close(listenFD);
        }
        if (pump.joinable()) pump.join();
        if (!carrier->transport) return;
        // The tool's last words (its bye) reach the host before the path goes: wait a little for
        // the host to acknowledge everything carried.
        auto& connection = carrier->transport->connection;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (connection->bytesAcknowledged().value_or(0) < carried && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        carrier->transport->close();
    }

    // Accepts the tool's one TCP connection, starts the QUIC stream and carries bytes to it.
    void run() {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } done{pumpDone};
        pollfd p{listenFD, POLLIN, 0};
        while (!stopping && ::poll(&p, 1, 200) == 0) {
        }
        if (stopping) return;
        int fd = ::accept(listenFD, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        carrier->peerFD = fd;
        auto ready = std::make_shared<std::promise<bool>>();
        auto readyFuture = ready->get_future();
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto& connection = carrier->transport->connection;
        connection->start(queue, [weak = std::weak_ptr<StreamCarrier>(carrier), ready, once](
                                     Connection::State state, const std::optional<Connection::Error>& error) {
            auto carrier = weak.lock();
            if (state == Connection::State::ready) {
                if (!once->exchange(true)) ready->set_value(true);
                if (carrier) carrier->receiveFromHost();
            } else if (state == Connection::State::failed || state == Connection::State::cancelled) {
                if (error) std::cerr << "QUIC: " << error->text << std::endl;
                if (!once->exchange(true)) ready->set_value(false);
                if (carrier) carrier->closePeer();
            }
        });
        if (!readyFuture.get()) return;
        std::uint8_t buffer[16384];
        while (!stopping) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            connection->send(Bytes(buffer, buffer + n), nullptr);
            carried += std::uint64_t(n);
        }
        connection->cancel();
    }
};

RemoteBridge::RemoteBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteBridge::~RemoteBridge() = default;
std::uint16_t RemoteBridge::port() const { return impl_->port; }
const std::string& RemoteBridge::path() const { return impl_->carrier->transport->path(); }
std::string RemoteBridge::summary() const { return impl_->carrier->transport->summary(); }

Result<std::unique_ptr<RemoteBridge>, std::string> RemoteBridge::open(const RemoteHost& host,
                                                                      const std::filesystem::path& keyFile,
                                                                      const std::string& stun, const std::string& turn) {
    auto settings = PathSetup::Settings::fromEnvironment();
    if (!stun.empty()) {
        auto s = serverOption(stun);
        if (!s) return fail("--stun: not HOST[:PORT]: " + stun);
        settings.stunHost = s->host;
        if (s->port) settings.stunPort = *s->port;
    }
    if (!turn.empty()) {
        auto t = serverOption(turn);
        if (!t) return fail("--turn: not HOST[:PORT]: " + turn);
        settings.turnHost = t->host;
        // Without a port the relay is tried on both of the default's, 3478 first.
        if (t->port) settings.turnPorts = {*t->port};
    }
    std::string error;
    auto identity = phoneKey(keyFile, error);
    if (!identity) return fail("phone key: " + error);
    std::promise<Result<std::shared_ptr<RemoteTransport>, RemoteConnector::Failure>> done;
    auto future = done.get_future();
    RemoteConnector::connect(host, identity, "", settings,
                             SerialQueue::create("phone.connect"),
                             [&](Result<std::shared_ptr<RemoteTransport>, RemoteConnector::Failure> r) {
                                 done.set_value(std::move(r));
                             });
    auto outcome = future.get();
    if (!outcome) return fail(std::string(outcome.error().refused ? "refused: " : "failed: ") + outcome.error().description);

    auto impl = std::make_unique<Impl>();
    impl->carrier->transport = *outcome;
    impl->listenFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (impl->listenFD < 0 || ::bind(impl->listenFD, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl->listenFD, 1) != 0 ||
        ::getsockname(impl->listenFD, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(std::string("bridge socket: ") + std::strerror(errno));
    impl->port = ntohs(address.sin_port);
    impl->pump = std::thread([raw = impl.get()] { raw->run(); });
    return std::unique_ptr<RemoteBridge>(new RemoteBridge(std::move(impl)));
}

}  // namespace lumetra::phone
