#pragma once
#include <string_view>

namespace lumetra::Tailnet {

// Whether the text is a dotted-decimal IPv4 address in Tailscale's range 100.64.0.0/10. Each of
// the four pieces is a decimal number 0 to 255; leading zeros and a leading "+" are allowed.
bool isTailscaleIPv4(std::string_view address);

// "::1" or anything that starts with "127."; nothing else is parsed.
bool isLoopback(std::string_view address);

}  // namespace lumetra::Tailnet
