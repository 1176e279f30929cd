#pragma once
// A bound, non-blocking IPv4 UDP socket whose datagrams are delivered on its owner's serial queue,
// and IPv4 host-name resolution.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Common/SocketAddress.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class UDPSocket : public std::enable_shared_from_this<UDPSocket> {
public:
    // Called on the queue once per datagram; `data` is valid only during the call.
    using Receive = std::function<void(ByteView data, const SocketAddress& from)>;

    // Binds to a numeric IPv4 text and port (0: the system chooses) with 4 MiB buffers each way,
    // and starts reading on `queue`. Fails with "socket: errno N" or "bind H:P: errno N".
    static Result<std::shared_ptr<UDPSocket>, NetError> create(const std::string& host, std::uint16_t port,
                                                               std::shared_ptr<SerialQueue> queue);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // The bound address with the port the system assigned.
    const SocketAddress& localAddress() const { return localAddress_; }
    SerialQueue& queue() const { return *queue_; }

    // Owned by the queue: set it there, or before any datagram can arrive. None drops datagrams.
    Receive onReceive;

    // One datagram to an IPv4 address; IPv6 destinations, failures and sends after close() are
    // dropped without a report. Any thread.
    void send(ByteView data, const SocketAddress& to);
    // Stops for good: later sends do nothing, no callback runs afterwards, and the descriptor is
    // closed on the queue, never during a drain. Any thread; also done by the destructor.
    void close();
    bool isClosed() const;

    struct Core;  // the Asio side, kept alive by in-flight waits

private:
    UDPSocket(int fd, SocketAddress local, std::shared_ptr<SerialQueue> queue);
    void startReading();
    static void armRead(std::weak_ptr<UDPSocket> weak, std::shared_ptr<Core> core);
    void drain();

    int fd_;
    SocketAddress localAddress_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Core> core_;
    // Sends and close() hold this lock, so no send can reach a closed or reused descriptor.
    mutable Mutex lock_;
    bool closed_ LUMETRA_GUARDED_BY(lock_) = false;
};

// The first IPv4 address of a host name for datagram use, with `port`. Blocks for as long as the
// system resolver takes; names under .invalid fail at once without a query. Fails with
// "cannot resolve " + host and `retry`: a name may resolve once the network is up.
Result<SocketAddress, NetError> resolveNow(const std::string& host, std::uint16_t port);

// The same look-up on a thread of its own; `done` runs on `queue`.
void resolve(const std::string& host, std::uint16_t port, std::shared_ptr<SerialQueue> queue,
             std::function<void(Result<SocketAddress, NetError>)> done);

}  // namespace lumetra
