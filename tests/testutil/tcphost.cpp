/*
 * Runs a loopback TCP server on its own thread that accepts connections and, depending on the
 * mode, reads, echoes, streams a repeating pattern or never accepts at all. The constructor opens
 * the listener and starts run(), whose poll loop reads the wake eventfd, accepts new sockets and
 * gives each connection a turn in serve(). Control calls set atomics and then write to the eventfd
 * so that a blocked poll notices them. Counters and received bytes live under mutex_, and each
 * change to them notifies changed_, which the wait methods block on.
 */
#include "testutil/tcphost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <stdexcept>
#include <vector>

#include "testutil/receivesteps.h"

namespace kwq::testutil {

namespace {

// The largest single recv or send per turn; it also sizes serve()'s stack buffer and the pattern
// table.
constexpr std::size_t kChunk = 64 * 1024;
// An echo connection stops reading while this much waits to go back.
constexpr std::size_t kMaxEchoBacklog = 1024 * 1024;
// The pattern repeats: a chunk from any offset is a slice of this table,
// so a source does not build its bytes on every send (a send may take only
// a few of them).
const std::uint8_t* patternFrom(std::uint64_t offset) {
    // Built once. It holds kChunk + kPatternPeriod bytes, so a start below the period plus a full
    // chunk stays inside it.
    static const auto table = [] {
        std::vector<std::uint8_t> bytes(kChunk + TcpHost::kPatternPeriod);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = TcpHost::patternByte(i);
        return bytes;
    }();
    // For example, offset kPatternPeriod + 5 starts at table index 5, which holds the same byte as
    // that offset because the pattern repeats.
    return table.data() + offset % TcpHost::kPatternPeriod;
}

int listenOnLoopback(int backlog, unsigned short& port, bool smallSteps) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Applied before listen() so the settings hold before any connection is accepted.
    if (smallSteps) takeInSmallSteps(fd);  // the connections it accepts too
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address is left at port 0, so the kernel picks a free port, which getsockname() then
    // reports.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A connection to the listener that completes in its accept queue.
int connectTo(unsigned short port) {
    // The socket is non-blocking, so connect() returns before the handshake ends and its result is
    // ignored; over loopback the handshake finishes in the listener's queue.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

}  // namespace

// The state of one accepted socket. run()'s std::list owns it, which keeps its address fixed while
// byIndex points at it.
struct TcpHost::Connection {
    int fd = -1;
    std::vector<std::uint8_t> pending;  // echo: bytes to send back
    std::size_t pendingOffset = 0;
    std::uint64_t sourceOffset = 0;  // source: bytes sent so far
    bool sourceDone = false;
    std::chrono::steady_clock::time_point nextRead{};  // a paced connection reads again then
};

TcpHost::TcpHost(Options options) : options_(options) {
    const bool neverAccept = options_.mode == Mode::NeverAccept;
    // NeverAccept uses backlog 0, and run() never asks poll for its listener's POLLIN.
    listener_ = listenOnLoopback(neverAccept ? 0 : SOMAXCONN, port_, options_.smallSteps);
    readRate_ = options_.readRate;
    // With a backlog of 0 the queue holds one connection: once it is
    // there, further SYNs are dropped and their connects wait.
    if (neverAccept) backlogFillers_.push_back(connectTo(port_));
    // Created before the thread starts, because run() polls it from its first pass.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

TcpHost::~TcpHost() {
    // stop_ is set before the wake, so the loop sees it once poll returns.
    stop_ = true;
    wake();
    thread_.join();
    // The fillers are closed only after join(), once run() has stopped.
    for (int fd : backlogFillers_) ::close(fd);
    ::close(wakeFd_);
    ::close(listener_);
}

void TcpHost::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void TcpHost::closeAll() {
    closeAll_ = true;
    wake();
}

void TcpHost::setReadRate(std::uint32_t bytesPerSecond) {
    readRate_ = bytesPerSecond;
    // Setting a rate also resumes reading after stopReading().
    reading_ = true;
    wake();
}

void TcpHost::stopReading() {
    reading_ = false;
    wake();
}

std::uint64_t TcpHost::bytesReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesReceived_;
}

std::uint64_t TcpHost::bytesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesSent_;
}

std::size_t TcpHost::accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

std::size_t TcpHost::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::vector<std::uint8_t> TcpHost::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool TcpHost::waitReceived(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if the limit passes first. The predicate is checked again after every notify
    // from the loop.
    return changed_.wait_for(lock, limit, [&] { return bytesReceived_ >= n; });
}

bool TcpHost::waitAccepted(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

bool TcpHost::waitAllClosed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_ == 0; });
}

void TcpHost::run() {
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    std::vector<Connection*> byIndex;
    while (!stop_) {
        // exchange() clears the request, so a single closeAll() closes the open connections once.
        if (closeAll_.exchange(false)) {
            for (auto& c : connections) ::close(c.fd);
            connections.clear();
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = 0;
            changed_.notify_all();
        }
        // Slots 0 and 1 are the wake eventfd and the listener; byIndex holds nullptr for them so
        // its indices match fds.
        fds.assign({{wakeFd_, POLLIN, 0}, {listener_, static_cast<short>(options_.mode == Mode::NeverAccept ? 0 : POLLIN), 0}});
        byIndex.assign(2, nullptr);
        const auto now = std::chrono::steady_clock::now();
        const bool reading = reading_.load();
        const bool paced = readRate_.load() != 0;
        // While reading is paced, this ends up as the shortest wait until a connection's nextRead;
        // with no such connection it stays -1 and poll blocks until an event or a wake.
        int timeout = -1;  // a paced connection's next read wakes the loop
        for (auto& c : connections) {
            const bool due = reading && (!paced || c.nextRead <= now);
            if (reading && !due) {
                // Rounding up turns a 0.3 ms wait into 1 ms instead of 0, so the loop does not
                // spin before the read is due.
                const auto wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(c.nextRead - now).count());
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
            // Reading pauses while 1 MiB or more waits to go back. The kernel buffers then fill
            // and the peer's sends stall.
            short events = due && c.pending.size() - c.pendingOffset < kMaxEchoBacklog ? POLLIN : 0;
            const bool sourcing = options_.mode == Mode::Source && !c.sourceDone;
            // Writability matters only while echo bytes are pending or a source has more to send.
            if (c.pendingOffset < c.pending.size() || sourcing) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            byIndex.push_back(&c);
        }
        // With EINTR the loop simply runs again; any other poll error ends it.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t value = 0;
            (void)!::read(wakeFd_, &value, sizeof value);
        }
        if (fds[1].revents) {
            // The listener is non-blocking, so this drains every queued connection and stops at
            // EAGAIN.
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                connections.emplace_back();
                connections.back().fd = fd;
                std::lock_guard<std::mutex> lock(mutex_);
                ++accepted_;
                ++open_;
                changed_.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents) serve(*byIndex[i], fds[i].revents, (fds[i].events & POLLIN) != 0);
        // Connections that serve() marked with fd -1 are dropped here, once all the turns are
        // done.
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->fd >= 0) {
                ++it;
                continue;
            }
            it = connections.erase(it);
            std::lock_guard<std::mutex> lock(mutex_);
            --open_;
            changed_.notify_all();
        }
    }
    // Connections still open when stop_ is set are closed on the way out.
    for (auto& c : connections) ::close(c.fd);
}

// One connection's turn: read what is there, write what is due; a
// connection that ended is closed and marked with fd -1.
void TcpHost::serve(Connection& c, short revents, bool mayRead) {
    std::uint8_t chunk[kChunk];
    bool ended = false;
    // A connection that was not reading is ended without calling recv when its peer hangs up.
    if (!mayRead && (revents & (POLLHUP | POLLERR))) {
        ended = true;  // its peer ended it while it took nothing
    } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // A paced connection takes a twentieth of its rate at a time.
        const std::uint32_t rate = readRate_.load();
        // For example, a rate of 10000 bytes/s gives 500-byte reads; the clamp keeps each read
        // between 1 byte and a full chunk.
        const std::size_t take = rate == 0 ? sizeof chunk : std::clamp<std::size_t>(rate / 20, 1, sizeof chunk);
        const ssize_t n = ::recv(c.fd, chunk, take, 0);
        if (n > 0 && rate != 0) {
            const auto now = std::chrono::steady_clock::now();
            // This schedules the next read n/rate seconds later: 500 bytes at 10000 bytes/s is
            // 50000 µs. Taking the maximum with now minus 50 ms caps the catch-up credit that idle
            // time can build to 50 ms.
            c.nextRead = std::max(c.nextRead, now - std::chrono::milliseconds(50)) +
                         std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1000000 / rate);
        }
        if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytesReceived_ += static_cast<std::uint64_t>(n);
            // Only the first keepReceived bytes are stored, while bytesReceived_ still counts
            // everything.
            const std::size_t keep =
                std::min<std::size_t>(static_cast<std::size_t>(n), options_.keepReceived - received_.size());
            received_.insert(received_.end(), chunk, chunk + keep);
            changed_.notify_all();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ended = true;
        }
        // Everything read is queued to go back, even bytes beyond keepReceived.
        if (n > 0 && options_.mode == Mode::Echo) c.pending.insert(c.pending.end(), chunk, chunk + n);
    }
    std::size_t sent = 0;
    if (!ended && c.pendingOffset < c.pending.size()) {
        const ssize_t n =
            ::send(c.fd, c.pending.data() + c.pendingOffset, c.pending.size() - c.pendingOffset, MSG_NOSIGNAL);
        if (n > 0) {
            c.pendingOffset += static_cast<std::size_t>(n);
            sent += static_cast<std::size_t>(n);
            // The buffer is reset once it is fully sent, so it does not grow without bound.
            if (c.pendingOffset == c.pending.size()) {
                c.pending.clear();
                c.pendingOffset = 0;
            }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ended = true;
        }
    }
    if (!ended && options_.mode == Mode::Source && !c.sourceDone) {
        // sourceBytes 0 means no end: a full chunk is offered every turn.
        const std::uint64_t left = options_.sourceBytes == 0 ? kChunk : options_.sourceBytes - c.sourceOffset;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        // Starting at sourceOffset keeps the stream continuous across partial sends.
        const ssize_t w = ::send(c.fd, patternFrom(c.sourceOffset), n, MSG_NOSIGNAL);
        if (w > 0) {
            c.sourceOffset += static_cast<std::uint64_t>(w);
            sent += static_cast<std::size_t>(w);
            if (options_.sourceBytes != 0 && c.sourceOffset == options_.sourceBytes) {
                c.sourceDone = true;
                // With closeAfterSource the socket closes right after the last byte is accepted by
                // send().
                if (options_.closeAfterSource) ended = true;
            }
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            ended = true;
        }
    }
    if (sent > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        bytesSent_ += sent;
        changed_.notify_all();
    }
    // fd -1 marks the connection for removal in run().
    if (ended) {
        ::close(c.fd);
        c.fd = -1;
    }
}

}  // namespace kwq::testutil
