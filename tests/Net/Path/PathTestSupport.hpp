#pragma once
// Shared pieces of the path tests: a recording UDP endpoint on 127.0.0.1 and polling helpers.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "LumetraNet/Common/UDPSocket.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"
#include "support/Settle.hpp"

namespace lumetra::test {

inline SocketAddress loopback(std::uint16_t port) { return SocketAddress(Bytes{127, 0, 0, 1}, port); }

// Waits in real time for something that real sockets deliver, polling often.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    return waitUntil(done, limit, std::chrono::milliseconds(2));
}

// A socket on 127.0.0.1 that records every datagram; `answer` may reply to each.
struct Endpoint {
    struct Datagram {
        Bytes data;
        SocketAddress from;
    };
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.endpoint");
    std::shared_ptr<UDPSocket> socket = *UDPSocket::create("127.0.0.1", 0, queue);
    std::function<void(const Datagram&, Endpoint&)> answer;
    std::mutex lock;
    std::vector<Datagram> got;

    Endpoint() {
        socket->onReceive = [this](ByteView data, const SocketAddress& from) {
            Datagram d{Bytes(data.begin(), data.end()), from};
            {
                std::lock_guard guard(lock);
                got.push_back(d);
            }
            if (answer) answer(d, *this);
        };
    }
    ~Endpoint() {
        socket->close();
        queue->sync([&] { socket->onReceive = nullptr; });
    }
    SocketAddress address() const { return socket->localAddress(); }
    size_t count() {
        std::lock_guard guard(lock);
        return got.size();
    }
    std::vector<Datagram> all() {
        std::lock_guard guard(lock);
        return got;
    }
    bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        return eventually([&] { return count() >= n; }, limit);
    }
    void send(ByteView data, const SocketAddress& to) { socket->send(data, to); }
};

}  // namespace lumetra::test
