#include "common/peerprogress.h"

// The kernel's own tcp_info (glibc's lacks tcpi_bytes_acked and
// tcpi_bytes_received); this file includes no other TCP header.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace kwq {

std::optional<std::uint64_t> bytesTakenByPeer(int fd) {
    if (fd < 0) return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // A kernel older than the field gives less.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> bytesFromPeer(int fd) {
    if (fd < 0) return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return info.tcpi_bytes_received;
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) return std::nullopt;
    return static_cast<std::uint64_t>(unread);
}

PeerProgress::Clock::duration PeerProgress::lookInterval(Clock::duration limit) {
    return std::max(limit / 6, Clock::duration(1));
}

PeerProgress::Look PeerProgress::look(Clock::time_point now, Clock::time_point lastProgress,
                                      std::optional<std::uint64_t> taken) {
    if (!taken) {
        taken_.reset();
        return {false, lastProgress};
    }
    const bool comparable = taken_ && since_ >= lastProgress;
    if (comparable && *taken <= *taken_) return {false, since_};
    // Bytes taken since the look before, or the first look of this wait.
    taken_ = taken;
    since_ = now;
    return {comparable, now};
}

}  // namespace kwq
