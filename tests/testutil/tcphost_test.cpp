// The stand-in desktop host over loopback, in each of its modes, with a
// plain blocking TCP client.
#include "testutil/tcphost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kwq::testutil {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A TCP client with a 10-second limit on every receive.
class Peer {
public:
    explicit Peer(unsigned short port, bool blocking = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Whether a non-blocking connect completes within `limit`.
    bool completesWithin(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }
    void send(const Bytes& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size())); }
    // Up to n bytes; fewer when the host closed or nothing came in time.
    Bytes receive(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
        }
        out.resize(got);
        return out;
    }
    // Whether the host ended the connection (end of stream) in time.
    bool endsWithin() {
        std::uint8_t byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
    bool connected_ = false;
};

Bytes pattern(std::size_t n, std::uint64_t from = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = TcpHost::patternByte(from + i);
    return out;
}

TEST(TsgClientHost, EchoSendsBackWhatItReceives) {
    TcpHost host({TcpHost::Mode::Echo});
    Peer peer(host.port());
    ASSERT_TRUE(peer.connected());
    const Bytes data = pattern(300 * 1024, 5);
    peer.send(data);
    EXPECT_EQ(peer.receive(data.size()), data);
    EXPECT_EQ(host.bytesReceived(), data.size());
    EXPECT_TRUE(host.waitAccepted(1, 1s));
}

TEST(TsgClientHost, SinkCountsAndKeepsWhatItReceives) {
    TcpHost::Options options{TcpHost::Mode::Sink};
    options.keepReceived = 1000;
    TcpHost host(options);
    Peer first(host.port()), second(host.port());
    first.send(pattern(600));
    ASSERT_TRUE(host.waitReceived(600, 10s));
    second.send(pattern(600, 600));
    ASSERT_TRUE(host.waitReceived(1200, 10s));
    EXPECT_EQ(host.received(), pattern(1000));  // only what it keeps
    EXPECT_EQ(host.bytesSent(), 0u);
    EXPECT_EQ(host.accepted(), 2u);
    first.shutdownWrite();
    second.shutdownWrite();
    EXPECT_TRUE(host.waitAllClosed(10s));
}

TEST(TsgClientHost, SourceSendsItsBytesAtOnceOrWithoutEnd) {
    {
        TcpHost::Options options{TcpHost::Mode::Source};
        options.sourceBytes = 200000;
        options.closeAfterSource = true;
        TcpHost host(options);
        Peer peer(host.port());
        EXPECT_EQ(peer.receive(300000), pattern(200000));  // then the host closes
        EXPECT_TRUE(host.waitAllClosed(10s));
    }
    {
        TcpHost host({TcpHost::Mode::Source});
        Peer peer(host.port());
        EXPECT_EQ(peer.receive(2 * 1024 * 1024), pattern(2 * 1024 * 1024));
        // The host counts a chunk once its send returns, which may be after
        // the peer has read it.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (host.bytesSent() < 2u * 1024 * 1024 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        EXPECT_GE(host.bytesSent(), 2u * 1024 * 1024);
    }
}

TEST(TsgClientHost, CloseAllEndsEveryConnection) {
    TcpHost host({TcpHost::Mode::Echo});
    Peer a(host.port()), b(host.port());
    ASSERT_TRUE(host.waitAccepted(2, 10s));
    host.closeAll();
    EXPECT_TRUE(a.endsWithin());
    EXPECT_TRUE(b.endsWithin());
    EXPECT_TRUE(host.waitAllClosed(10s));
}

TEST(TsgClientHost, NeverAcceptLeavesAConnectWaiting) {
    TcpHost host({TcpHost::Mode::NeverAccept});
    Peer peer(host.port(), false);
    EXPECT_FALSE(peer.completesWithin(300ms));
    EXPECT_EQ(host.accepted(), 0u);
}

}  // namespace
}  // namespace kwq::testutil
