#include "LumetraNet/Common/UDPSocket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "Platform/Dispatch/AsioExecutor.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"

namespace asio = boost::asio;

namespace lumetra {

namespace {
constexpr int bufferBytes = 4 * 1024 * 1024;
constexpr size_t receiveBufferBytes = 65536;

std::string errnoText() { return std::to_string(errno); }
}  // namespace

struct UDPSocket::Core {
    asio::ip::udp::socket socket;  // owns the descriptor once assigned; used on the queue only
    std::array<std::uint8_t, receiveBufferBytes> buffer;
    explicit Core(QueueExecutor executor) : socket(executor) {}
};

Result<std::shared_ptr<UDPSocket>, NetError> UDPSocket::create(const std::string& host, std::uint16_t port,
                                                               std::shared_ptr<SerialQueue> queue) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return fail(NetError("socket: errno " + errnoText()));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // A text that is not numeric IPv4 fails as the bind would: "invalid argument".
    int bindError = inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ? EINVAL : 0;
    if (!bindError && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) bindError = errno;
    if (bindError) {
        ::close(fd);
        return fail(NetError("bind " + host + ":" + std::to_string(port) + ": errno " + std::to_string(bindError)));
    }
    int size = bufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    Bytes hostBytes(4);
    std::memcpy(hostBytes.data(), &bound.sin_addr, 4);

    std::shared_ptr<UDPSocket> socket(new UDPSocket(fd, SocketAddress(std::move(hostBytes), ntohs(bound.sin_port)),
                                                    std::move(queue)));
    socket->startReading();
    return socket;
}

UDPSocket::UDPSocket(int fd, SocketAddress local, std::shared_ptr<SerialQueue> queue)
    : fd_(fd),
      localAddress_(std::move(local)),
      queue_(std::move(queue)),
      core_(std::make_shared<Core>(executorOf(*queue_))) {
    core_->socket.assign(asio::ip::udp::v4(), fd_);
}

UDPSocket::~UDPSocket() { close(); }

void UDPSocket::startReading() { armRead(weak_from_this(), core_); }

void UDPSocket::armRead(std::weak_ptr<UDPSocket> weak, std::shared_ptr<Core> core) {
    auto& socket = core->socket;
    // The wait holds the socket weakly: an owner that lets go of it stops the reading.
    socket.async_wait(asio::socket_base::wait_read,
                      [weak = std::move(weak), core = std::move(core)](const boost::system::error_code& ec) {
                          if (ec) return;  // cancelled by close()
                          auto self = weak.lock();
                          if (!self || self->isClosed()) return;
                          self->drain();
                          armRead(weak, core);
                      });
}

void UDPSocket::drain() {
    // Readiness is edge-triggered here, so the loop reads until the kernel has nothing more:
    // a zero-length datagram or a stray error is skipped, not a reason to stop.
    int errorsLeft = 16;
    for (;;) {
        if (isClosed()) return;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd_, core_->buffer.data(), core_->buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || --errorsLeft > 0) continue;
            return;
        }
        if (n == 0 || !onReceive) continue;
        Bytes host(4);
        std::memcpy(host.data(), &from.sin_addr, 4);
        onReceive(ByteView(core_->buffer.data(), static_cast<size_t>(n)),
                  SocketAddress(std::move(host), ntohs(from.sin_port)));
    }
}

void UDPSocket::send(ByteView data, const SocketAddress& to) {
    if (!to.isIPv4()) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    std::memcpy(&address.sin_addr, to.host.data(), 4);
    LockGuard guard(lock_);
    if (closed_) return;
    (void)::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                   sizeof address);
}

void UDPSocket::close() {
    {
        LockGuard guard(lock_);
        if (closed_) return;
        closed_ = true;
    }
    // On the queue, so the descriptor never closes under a running drain.
    asio::post(core_->socket.get_executor(), [core = core_] {
        boost::system::error_code ignored;
        core->socket.close(ignored);
    });
}

bool UDPSocket::isClosed() const {
    LockGuard guard(lock_);
    return closed_;
}

namespace {
// A name that does not resolve now may once the network is up, so the caller may try again.
NetError unresolved(const std::string& host) { return NetError(NetError::Next::retry, "cannot resolve " + host); }

// Names under .invalid never resolve (RFC 6761); answering here keeps the query off the network.
bool isReserved(std::string_view host) {
    return host.empty() || host == "invalid" || host.ends_with(".invalid");
}
}  // namespace

Result<SocketAddress, NetError> resolveNow(const std::string& host, std::uint16_t port) {
    if (isReserved(host)) return fail(unresolved(host));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
        if (list) ::freeaddrinfo(list);
        return fail(unresolved(host));
    }
    std::optional<SocketAddress> found;
    for (addrinfo* entry = list; entry && !found; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        Bytes bytes(4);
        std::memcpy(bytes.data(), &in->sin_addr, 4);
        found = SocketAddress(std::move(bytes), port);
    }
    ::freeaddrinfo(list);
    if (!found) return fail(unresolved(host));
    return *found;
}

void resolve(const std::string& host, std::uint16_t port, std::shared_ptr<SerialQueue> queue,
             std::function<void(Result<SocketAddress, NetError>)> done) {
    // The resolver blocks: on the blocking pool, where one slow name does not hold up another.
    blocking::runThenHop<Result<SocketAddress, NetError>>([host, port] { return resolveNow(host, port); }, queue,
                                                          std::move(done));
}

}  // namespace lumetra
