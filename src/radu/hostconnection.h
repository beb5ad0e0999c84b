// The TCP connection of a tunnel to its remote desktop host, as the
// processing thread makes and writes it: name resolution, connect and
// writes each with a deadline, so that a host that does not answer holds up
// only the thread that waits for it.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace kwq {

using HostEndpoint = boost::asio::ip::tcp::endpoint;

struct ResolveResult {
    bool ok = false;
    std::string error;  // why the name has no address
    std::vector<HostEndpoint> endpoints;
};

// Resolves `name` for `service` and blocks until done: TCP, any address
// family configured on this machine. A name holding a NUL byte resolves to
// nothing.
ResolveResult resolveHostName(const std::string& name, const std::string& service);

// An owned descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Ends the waits below from any thread: a wait that runs or starts after
// cancel() fails at once with std::errc::operation_canceled. Holds one
// event descriptor; its construction throws std::system_error without one.
class HostCancel {
public:
    HostCancel();
    HostCancel(const HostCancel&) = delete;
    HostCancel& operator=(const HostCancel&) = delete;

    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    int fd() const { return event_.get(); }

private:
    UniqueFd event_;
    std::atomic<bool> cancelled_{false};
};

// A lookup that blocks until done, as resolveHostName.
using BlockingResolver = std::function<ResolveResult(const std::string& name, const std::string& service)>;

// A numeric address (an IPv4 or IPv6 literal, a numeric service) as
// resolveHostName gives it, worked out on the calling thread without a
// lookup; not ok for anything else.
ResolveResult resolveNumericHost(const std::string& name, const std::string& service);

// A non-blocking event descriptor; throws std::system_error without one.
UniqueFd makeEventFd();

// Waits until `fd` is ready for `events`, `until` has come or `cancel`
// fires: no error when ready, else std::errc::timed_out,
// std::errc::operation_canceled or the poll's error.
std::error_code waitReady(int fd, short events, std::chrono::steady_clock::time_point until,
                          const HostCancel* cancel);

struct ConnectResult {
    UniqueFd fd;             // the connected, non-blocking socket
    std::error_code error;   // set when there is none
};

// Connects a fresh socket to `endpoint` within `deadline` and sets
// TCP_NODELAY, SO_KEEPALIVE and the low-water mark of unsent bytes
// (common/kernelqueue.h) on it.
ConnectResult connectWithin(const HostEndpoint& endpoint, std::chrono::milliseconds deadline,
                            const HostCancel* cancel = nullptr);

// Writes all `size` bytes to the non-blocking socket `fd`; fails when the
// peer takes nothing for `stall` (std::errc::timed_out) or on any error. A
// peer that takes bytes, however slowly, keeps the write going: what it
// takes is looked at while the socket's buffer is full (common/peerprogress.h).
// A closed peer gives an error, never SIGPIPE. A write given up for a
// stalled peer leaves the socket set to reset at its close, dropping what
// it holds (common/kernelqueue.h).
std::error_code sendAllWithin(int fd, const std::uint8_t* data, std::size_t size, std::chrono::milliseconds stall,
                              const HostCancel* cancel = nullptr);

// Ends the TCP connection of the socket `fd` at once, from any thread,
// while the descriptor number stays taken: it then names an unconnected
// socket, so that a thread that still holds the number (a write, a read
// registered with a reactor) fails on it and never reaches a file opened
// since. Data the host sent and nobody read makes the end a reset. The
// number is closed as usual later. Falls back to shutting the connection
// down when no placeholder socket can be made.
void endConnectionInPlace(int fd);

}  // namespace kwq
