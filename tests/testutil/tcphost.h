// TEST HELPER ONLY: a TCP peer on loopback that stands in for the remote
// desktop host of a tunnel, for the integration tests and the relay
// benchmark. It listens on 127.0.0.1 (an ephemeral port) and serves every
// connection in one of four modes:
//   * Echo: sends back what it receives;
//   * Sink: counts (and keeps the first bytes of) what it receives;
//   * Source: sends `sourceBytes` bytes at once to each connection, or
//     without end while `sourceBytes` is 0, and counts what it receives;
//   * NeverAccept: never accepts; its accept queue is kept full, so that
//     a further connect is left waiting (a host that does not answer).
// Bytes a source sends follow patternByte(offset) per connection, so a
// receiver can check order and completeness. A host may take what it
// receives at a steady pace (`readRate`) rather than as it comes, or stop
// taking it altogether (stopReading), as a slow or stuck desktop host.
//
// One thread serves the listener and every connection (poll); the counters
// and waits may be used from any thread. The destructor closes everything
// and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kwq::testutil {

class TcpHost {
public:
    enum class Mode { Echo, Sink, Source, NeverAccept };
    struct Options {
        Mode mode = Mode::Echo;
        std::uint64_t sourceBytes = 0;  // Source: bytes per connection; 0 = without end
        bool closeAfterSource = false;  // Source: close each connection once its bytes are out
        std::size_t keepReceived = 1 << 20;  // bytes of all connections kept for received()
        // Bytes a second each connection takes, in reads of a twentieth of
        // it; 0: all that comes.
        std::uint32_t readRate = 0;
        // Its connections take in small steps (testutil/receivesteps.h), so
        // that a slow host's progress shows to the gateway every few KB.
        bool smallSteps = false;
    };

    explicit TcpHost(Options options);
    ~TcpHost();
    TcpHost(const TcpHost&) = delete;
    TcpHost& operator=(const TcpHost&) = delete;

    unsigned short port() const { return port_; }

    // The byte at `offset` of every source stream.
    static constexpr std::uint64_t kPatternPeriod = 251;
    static std::uint8_t patternByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset % kPatternPeriod); }

    std::uint64_t bytesReceived() const;
    std::uint64_t bytesSent() const;
    std::size_t accepted() const;
    std::size_t openConnections() const;
    // The first options.keepReceived bytes received, in arrival order.
    std::vector<std::uint8_t> received() const;

    // Each waits until the count reaches `n` (or, for the last, until no
    // connection is open); false when the limit passed first.
    bool waitReceived(std::uint64_t n, std::chrono::milliseconds limit);
    bool waitAccepted(std::size_t n, std::chrono::milliseconds limit);
    bool waitAllClosed(std::chrono::milliseconds limit);

    // The host ends every open connection (as a desktop host that goes away).
    void closeAll();
    // From now on each connection takes `bytesPerSecond` (0: all that comes).
    void setReadRate(std::uint32_t bytesPerSecond);
    // The connections take nothing more (their peers' writes stall), until
    // setReadRate(); a connection its peer ends meanwhile is closed.
    void stopReading();

private:
    struct Connection;
    void run();
    void serve(Connection& c, short revents, bool mayRead);
    void wake();

    Options options_;
    int listener_ = -1;
    int wakeFd_ = -1;  // eventfd: stop and closeAll
    unsigned short port_ = 0;
    std::vector<int> backlogFillers_;  // NeverAccept: connections that fill the accept queue

    std::atomic<bool> stop_{false};
    std::atomic<bool> closeAll_{false};
    std::atomic<std::uint32_t> readRate_{0};
    std::atomic<bool> reading_{true};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t bytesReceived_ = 0;
    std::uint64_t bytesSent_ = 0;
    std::size_t accepted_ = 0;
    std::size_t open_ = 0;
    std::vector<std::uint8_t> received_;
    std::thread thread_;
};

}  // namespace kwq::testutil
