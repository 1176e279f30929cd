#pragma once
// A UDP port nobody holds right now on 127.0.0.1, for a server that must be told its port.
#include "LumetraNet/Common/UDPSocket.hpp"

namespace lumetra::test {

inline std::uint16_t freeUdpPort() {
    auto queue = SerialQueue::create("test.port");
    auto probe = *UDPSocket::create("127.0.0.1", 0, queue);
    auto port = probe->localAddress().port;
    probe->close();
    return port;
}

}  // namespace lumetra::test
