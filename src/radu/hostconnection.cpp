/*
 * Makes and feeds the TCP connection to a host without blocking past a deadline. Every wait goes
 * through waitReady, which polls the socket together with the HostCancel event descriptor, so
 * cancel() from another thread ends a connect or a write at once. Names resolve through
 * getaddrinfo into endpoint lists. connectWithin opens a non-blocking socket, waits for the
 * connect and sets its options; sendAllWithin then writes into it and gives up only when the peer
 * stops taking bytes. endConnectionInPlace lets any thread end the connection while the descriptor
 * number stays taken.
 */
#include "radu/hostconnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/kernelqueue.h"
#include "common/peerprogress.h"

namespace kwq {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::error_code waitReady(int fd, short events, Clock::time_point deadline, const HostCancel* cancel) {
    while (true) {
        if (cancel && cancel->cancelled()) return std::make_error_code(std::errc::operation_canceled);
        // ceil rounds up, so a deadline under a millisecond away still waits. The extra
        // millisecond lets poll wake after the deadline, and the 60 s cap only costs another turn
        // of the loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
        // With no cancel, the second entry is -1, which poll skips.
        pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (n < 0 && errno != EINTR) return lastError();
        // Cancellation wins over readiness. Nothing here reads the event counter, so after
        // cancel() every later poll finds it readable.
        if (p[1].revents != 0) return std::make_error_code(std::errc::operation_canceled);
        // A poll timeout or EINTR loops back to check cancel and the deadline again.
        if (n > 0) return {};
    }
}

UniqueFd makeEventFd() {
    UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event) throw std::system_error(lastError(), "eventfd");
    return event;
}

namespace {

std::error_code setOption(int fd, int level, int name) {
    const int one = 1;
    if (::setsockopt(fd, level, name, &one, sizeof one) != 0) return lastError();
    return {};
}

// getaddrinfo for TCP, any address family configured on this machine, with
// the extra `flags`.
ResolveResult lookUp(const std::string& name, const std::string& service, int flags) {
    ResolveResult result;
    // getaddrinfo reads a C string, where an embedded NUL would silently shorten the name.
    if (name.empty() || name.find('\0') != std::string::npos) {
        result.error = "not a host name";
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | flags;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno, not in the gai code.
        result.error = rc == EAI_SYSTEM ? lastError().message() : ::gai_strerror(rc);
        return result;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // Only IPv4 and IPv6 entries that fit a sockaddr_storage are copied; resize gives the
        // endpoint the copied address's length.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        HostEndpoint endpoint;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        result.endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    // A lookup whose entries were all skipped still counts as a failure.
    result.ok = !result.endpoints.empty();
    if (!result.ok) result.error = "no IP address";
    return result;
}

}  // namespace

ResolveResult resolveHostName(const std::string& name, const std::string& service) {
    return lookUp(name, service, 0);
}

ResolveResult resolveNumericHost(const std::string& name, const std::string& service) {
    // The numeric flags keep getaddrinfo away from DNS and the services file, so nothing waits on
    // the network.
    return lookUp(name, service, AI_NUMERICHOST | AI_NUMERICSERV);
}

HostCancel::HostCancel() : event_(makeEventFd()) {}

void HostCancel::cancel() {
    // The flag is set before the event, so a wait starting after this returns on its first flag
    // check, and a wait already in poll wakes on the event.
    cancelled_ = true;
    ::eventfd_write(event_.get(), 1);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check, self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ConnectResult connectWithin(const HostEndpoint& endpoint, std::chrono::milliseconds deadline,
                            const HostCancel* cancel) {
    ConnectResult result;
    if (cancel && cancel->cancelled()) {
        result.error = std::make_error_code(std::errc::operation_canceled);
        return result;
    }
    // The deadline counts from before the socket exists and covers the whole connect.
    const auto until = Clock::now() + deadline;
    UniqueFd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        result.error = lastError();
        return result;
    }
    if (::connect(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        // A non-blocking connect reports EINPROGRESS, and EINTR also leaves it running. Both wait
        // for writability, then SO_ERROR tells whether the connect succeeded.
        if (errno != EINPROGRESS && errno != EINTR) {
            result.error = lastError();
            return result;
        }
        if ((result.error = waitReady(fd.get(), POLLOUT, until, cancel))) return result;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) {
            result.error = std::error_code(error, std::system_category());
            return result;
        }
    }
    // Interactive traffic: no coalescing delay; a host that vanishes is
    // noticed by the keep-alive probes.
    if ((result.error = setOption(fd.get(), IPPROTO_TCP, TCP_NODELAY))) return result;
    if ((result.error = setOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE))) return result;
    // What waits for the host stays with its writer, not in the kernel
    // (common/kernelqueue.h).
    if ((result.error = limitUnsentBytes(fd.get()))) return result;
    // Any earlier return lets fd close the socket, so only a fully set up socket is handed out.
    result.fd = std::move(fd);
    return result;
}

std::error_code sendAllWithin(int fd, const std::uint8_t* data, std::size_t size, std::chrono::milliseconds stall,
                              const HostCancel* cancel) {
    // The last progress: the start or bytes the socket took (noted when the
    // write next waits), or bytes the host took, as the looks at its count
    // find them.
    Clock::time_point lastProgress{};
    // moved starts true, so the first wait records its own start as the last progress.
    bool moved = true;
    PeerProgress peer;
    const Clock::duration limit = stall;
    const Clock::duration interval = PeerProgress::lookInterval(limit);
    while (size > 0) {
        if (cancel && cancel->cancelled()) return std::make_error_code(std::errc::operation_canceled);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT
        // keeps send from blocking.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            moved = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return lastError();
        // The send buffer is full: wait for room while the host takes bytes.
        auto now = Clock::now();
        // Bytes the socket took since the last wait count as progress only now, when the buffer is
        // full again.
        if (moved) lastProgress = now;
        moved = false;
        for (;;) {
            auto quietSince = lastProgress;
            // Within one interval of the last progress the peer is not asked. After that, each
            // turn looks at the bytes the host took and moves lastProgress when it took some.
            if (now - lastProgress >= interval) {
                const PeerProgress::Look look = peer.look(now, lastProgress, bytesTakenByPeer(fd));
                if (look.took) lastProgress = now;
                quietSince = look.quietSince;
            }
            if (PeerProgress::stalled(now, quietSince, limit)) {
                // The stream is torn mid-write: its close will drop what
                // the socket holds and reset the connection.
                resetOnClose(fd);
                return std::make_error_code(std::errc::timed_out);
            }
            // The wake-up is the end of the current interval; once that is past, one interval
            // ahead but never after quietSince plus the limit, so a stall is caught on time.
            const auto until = now - lastProgress < interval ? lastProgress + interval
                                                             : std::min(now + interval, quietSince + limit);
            const std::error_code error = waitReady(fd, POLLOUT, until, cancel);
            // Room in the buffer ends this loop and the outer loop sends again; a plain timeout
            // loops to look at the peer.
            if (!error) break;
            if (error != std::errc::timed_out) return error;
            now = Clock::now();
        }
    }
    return {};
}

void endConnectionInPlace(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    // shutdown runs first, so the connection ends even without a placeholder. After dup3, the
    // placeholder's own number closes at scope end while fd names the unconnected socket.
    UniqueFd placeholder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // dup3 swaps the file behind the number in one step: the connection's
    // socket is closed with its last descriptor.
    if (placeholder) ::dup3(placeholder.get(), fd, O_CLOEXEC);
}

}  // namespace kwq
