#pragma once
// Whether a STUN or TURN server answers a Binding request: sent every 100 ms, for up to about
// ten seconds, from a socket of its own on the calling thread's network namespace.
#include <chrono>
#include <future>
#include <mutex>

#include "LumetraNet/Common/UDPSocket.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"

namespace lumetra::test {

inline bool answersStun(const SocketAddress& server) {
    auto queue = SerialQueue::create("test.turn-probe");
    auto socket = UDPSocket::create("0.0.0.0", 0, queue);
    if (!socket) return false;
    std::promise<void> answered;
    std::once_flag once;
    (*socket)->onReceive = [&](ByteView data, const SocketAddress&) {
        auto m = StunMessage::decode(data);
        if (m && m->messageClass == StunMessage::Class::success) std::call_once(once, [&] { answered.set_value(); });
    };
    auto future = answered.get_future();
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
        (*socket)->send(
            StunMessage(StunMessage::Method::binding, StunMessage::Class::request, StunMessage::newTransactionID()).encode(),
            server);
        ok = future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    }
    (*socket)->close();
    queue->sync([&] { (*socket)->onReceive = nullptr; });
    return ok;
}

}  // namespace lumetra::test
