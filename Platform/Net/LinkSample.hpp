#pragma once
// What the kernel says of a TCP socket's bytes and link (none where it cannot say).
#include <optional>
#include <string>

#include "Platform/Net/LinkQueue.hpp"

namespace lumetra {

std::optional<LinkSample> readLinkSample(int fd);

// A TCP socket on BBR moves to a loss-based control (cubic where this process may choose it,
// else reno): BBR's round-trip probe cuts the window to four packets for 200 ms every 10 s,
// and a frame sent then arrives late whatever the sender does. Other controls stay. Returns
// the control the socket ends up with (empty where the kernel does not say).
std::string avoidRoundTripProbes(int fd);

}  // namespace lumetra
