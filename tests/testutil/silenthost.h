// A loopback listener that never accepts and whose backlog is full: a
// connect to it is never answered (a remote desktop host that does not
// answer).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kwq::testutil {

class SilentHost {
public:
    SilentHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 0) != 0)
            throw std::runtime_error("no listener");
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Fill the backlog until a connect stays unanswered.
        for (int i = 0; i < 64; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers_.push_back(client);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
            pollfd p{client, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) return;
        }
        throw std::runtime_error("the backlog does not fill");
    }
    ~SilentHost() {
        for (int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace kwq::testutil
