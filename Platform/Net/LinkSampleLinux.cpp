// Only the kernel's own header: glibc's struct tcp_info lacks the fields read here.
#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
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
    // What the kernel counts in flight: not acknowledged, not selectively acknowledged, not
    // taken as lost, plus what was sent again. In bytes where the kernel says how many it holds
    // (small frames go in segments well below the segment size), else in segments.
    const std::uint64_t mss = info.tcpi_snd_mss;
    const std::uint64_t gone = std::uint64_t(info.tcpi_sacked + info.tcpi_lost) * mss, again = std::uint64_t(info.tcpi_retrans) * mss;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0 && std::uint64_t(queued) >= sample.unsentBytes) {
        const std::uint64_t unacknowledged = std::uint64_t(queued) - sample.unsentBytes;
        sample.inFlightBytes = unacknowledged - std::min(unacknowledged, gone) + again;
    } else {
        const std::uint64_t packets =
            std::uint64_t(info.tcpi_unacked) - std::min(info.tcpi_unacked, info.tcpi_sacked + info.tcpi_lost) + info.tcpi_retrans;
        sample.inFlightBytes = packets * mss;
    }
    if (size >= offsetof(tcp_info, tcpi_busy_time)) {
        sample.deliveryRate = info.tcpi_delivery_rate;
        sample.appLimited = info.tcpi_delivery_rate_app_limited != 0;
    }
    // Bytes acknowledged, and the selectively acknowledged ones above them. Not the delivered
    // packets times the segment size: small frames go in segments well below it, and the count
    // would read a slow link as faster than it is.
    if (size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked && info.tcpi_bytes_acked > 0)
        sample.deliveredBytes = info.tcpi_bytes_acked + std::uint64_t(info.tcpi_sacked) * info.tcpi_snd_mss;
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
