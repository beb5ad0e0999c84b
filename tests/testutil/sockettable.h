// TEST HELPER ONLY: what TCP sockets hold in the kernel, as `ss` shows it.
// The table (/proc/net/tcp and /proc/net/tcp6) lists every TCP socket of
// the machine, also one that no descriptor names any more (an orphan that
// closes behind its queue); its send queue is what `ss` calls Send-Q: bytes
// unsent and bytes sent but not yet acknowledged.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kwq::testutil {

struct TcpSocketRow {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    int state = 0;                // TCP_ESTABLISHED, TCP_FIN_WAIT1, ... (netinet/tcp.h)
    std::uint64_t sendQueue = 0;  // Send-Q
};

// The sockets of the table that `match` picks.
inline std::vector<TcpSocketRow> tcpSockets(const std::function<bool(const TcpSocketRow&)>& match) {
    std::vector<TcpSocketRow> rows;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            TcpSocketRow row;
            row.localPort = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            row.remotePort = static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
            row.state = static_cast<int>(std::stoul(state, nullptr, 16));
            row.sendQueue = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
            if (match(row)) rows.push_back(row);
        }
    }
    return rows;
}

// The connected sockets (no listener) with the local port `port`.
inline std::vector<TcpSocketRow> tcpSocketsAt(std::uint16_t port) {
    return tcpSockets([port](const TcpSocketRow& r) { return r.localPort == port && r.state != TCP_LISTEN; });
}

// The sockets connected to the remote port `port`.
inline std::vector<TcpSocketRow> tcpSocketsTo(std::uint16_t port) {
    return tcpSockets([port](const TcpSocketRow& r) { return r.remotePort == port; });
}

// The largest send queue among `rows` (0 for none).
inline std::uint64_t largestSendQueue(const std::vector<TcpSocketRow>& rows) {
    std::uint64_t largest = 0;
    for (const auto& r : rows) largest = std::max(largest, r.sendQueue);
    return largest;
}

// The TCP state of the socket `fd` as its own side knows it (TCP_CLOSE
// once a reset arrived); -1 when unknown.
inline int tcpStateOf(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return info.tcpi_state;
}

}  // namespace kwq::testutil
