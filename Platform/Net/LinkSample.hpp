#pragma once
// What the kernel says of a TCP socket's bytes and link (none where it cannot say).
#include <optional>

#include "Platform/Net/LinkQueue.hpp"

namespace lumetra {

std::optional<LinkSample> readLinkSample(int fd);

}  // namespace lumetra
