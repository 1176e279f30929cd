// Only the kernel's own header: glibc's struct tcp_info lacks the fields read here.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Platform/Net/LinkSample.hpp"

namespace lumetra {

std::optional<LinkSample> readLinkSample(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    if (size < offsetof(tcp_info, tcpi_min_rtt)) return std::nullopt;  // a kernel without the unsent count
    LinkSample sample;
    sample.unsentBytes = info.tcpi_notsent_bytes;
    // Packets the kernel counts in flight: not acknowledged, not selectively acknowledged, not
    // taken as lost, plus what was sent again.
    const std::uint64_t packets = std::uint64_t(info.tcpi_unacked) - std::min(info.tcpi_unacked, info.tcpi_sacked + info.tcpi_lost) +
                                  info.tcpi_retrans;
    sample.inFlightBytes = packets * info.tcpi_snd_mss;
    if (size >= offsetof(tcp_info, tcpi_busy_time)) {
        sample.deliveryRate = info.tcpi_delivery_rate;
        sample.appLimited = info.tcpi_delivery_rate_app_limited != 0;
    }
    if (size >= offsetof(tcp_info, tcpi_delivered) + sizeof info.tcpi_delivered)
        sample.deliveredBytes = std::uint64_t(info.tcpi_delivered) * info.tcpi_snd_mss;
    sample.roundTripMicros = info.tcpi_rtt;
    return sample;
}

namespace {
std::string congestionControl(int fd) {
    char name[16] = {};  // the kernel's longest name
    socklen_t size = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &size) != 0) return {};
    return std::string(name, ::strnlen(name, std::min<std::size_t>(size, sizeof name)));
}
}  // namespace

std::string avoidRoundTripProbes(int fd) {
    std::string current = congestionControl(fd);
    if (current != "bbr") return current;
    for (const char* control : {"cubic", "reno"}) {
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, control, socklen_t(std::strlen(control))) == 0) break;
    }
    return congestionControl(fd);
}

}  // namespace lumetra
