// One accepted TLS connection of the gateway: the server side of the TLS
// handshake, the HTTP request header blocks of RPC over HTTP (MS-RPCH 2.1.2)
// with their NTLM/Negotiate exchange, the PDUs of a channel, the writes of
// answers and PDUs, and the close. What it reads it reports through four
// signals; it knows nothing of authentication, RTS or RPC.
//
// Threads and the TLS stream
// --------------------------
// Every operation on the stream (handshake, reads, writes, close) is
// asynchronous and runs on the connection's own strand, so the stream is
// never used by two threads at once, and the I/O service may be run by one
// thread or by several. The signals are emitted on that strand.
//
// * Reads: at most one read is asked for at a time (readHttpRequest,
//   readPduHeader, readRpcRequest, watchForClose); they may be called from
//   any thread and run on the strand. Bytes come in chunks into the input
//   buffer; header blocks are cut out of it by the header-block codec and
//   PDUs by the PDU framer. Bytes beyond what a read needed stay buffered.
// * Writes (write, writeData) may come from any thread. The bytes are
//   copied into the connection's write queue, and the strand writes the
//   queue in order; a write queued on the strand itself into an idle queue
//   starts within the call. A caller on a thread that runs the I/O service only
//   enqueues: it never waits for the peer. Any other caller (a virtual
//   connection's processing and receiving threads) waits until its own
//   bytes are written, the write failed or the connection closed. No lock is
//   held while anybody waits for I/O.
// * A queue that grows past `maxQueuedBytes`, or a client that takes no
//   byte of the writes for `writeTimeout` (or the shorter limit that
//   stopWaitingForPeer sets), ends this connection (and no other). What the
//   client takes counts, not what the socket accepts: a client that reads
//   slowly but steadily keeps its connection however long a write takes
//   (common/peerprogress.h).
// * close() may come from any thread: it marks the connection as closing,
//   wakes every waiting writer at once, ends the reading side and closes
//   the socket on the strand once the bytes queued before it are written.
//
// Deadlines: the TLS handshake plus the first header block must finish
// within `firstRequestTimeout`; each later header block, as a whole, within
// `requestTimeout`; a channel's first PDU within `firstPduTimeout` of being
// asked for. A header block may hold at most `maxHeaderBlock` bytes and a line
// `maxHeaderLine`; a PDU must claim a frag_length of at least 16. Each
// violation ends the connection: it is closed and `closed` is emitted.
//
// Requests, also those sent one behind the other, get one answer each, in
// order: empty lines between them are passed over (within the deadline of
// the request behind them), a request that is not ours gets the 404, a
// line that is no HTTP request line the 400 and the end of the connection.
//
// Every pending asynchronous operation holds a shared pointer to the
// connection, except the write deadline, which holds it weakly.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logthrottle.h"
#include "common/peerprogress.h"
#include "connection/rpcrequest.h"
#include "connection/wire/httpheaderblock.h"
#include "connection/wire/pduframer.h"

namespace kwq {

struct HttpsConnectionLimits {
    std::chrono::milliseconds firstRequestTimeout{30000};  // handshake plus first header block
    std::chrono::milliseconds requestTimeout{30000};       // each later header block, as a whole
    std::chrono::milliseconds firstPduTimeout{30000};      // a channel's start PDU once asked for
    std::chrono::milliseconds writeTimeout{30000};         // a client that takes no byte of the writes
    std::size_t maxQueuedBytes = 1024 * 1024;              // bytes waiting in the write queue
    std::size_t maxHeaderBlock = 16 * 1024;                // bytes of a header block, "\r\n\r\n" included
    std::size_t maxHeaderLine = 8 * 1024;                  // bytes of one header line
};

class HttpsConnection : public std::enable_shared_from_this<HttpsConnection> {
public:
    using Pointer = std::shared_ptr<HttpsConnection>;
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // The plain 401 challenge with both schemes.
    static const char* const kUnauthorizedAnswer;

    // The TLS object is made from the listener's context; `cipherList` (the
    // configured server.cipher, narrowed) is applied to it when not empty,
    // and the result of that is ignored.
    HttpsConnection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                    const std::string& cipherList = std::string(),
                    HttpsConnectionLimits limits = HttpsConnectionLimits());
    ~HttpsConnection();
    HttpsConnection(const HttpsConnection&) = delete;
    HttpsConnection& operator=(const HttpsConnection&) = delete;

    // A header block with an Authorization value was parsed and not answered.
    boost::signals2::signal<void()> requestReceived;
    // A complete PDU is in pduBuffer().
    boost::signals2::signal<void()> pduReceived;
    // The handshake or a read failed (also when the peer or this side closed).
    boost::signals2::signal<void()> closed;
    // A complete PDU was read into the request of the handle: a slot that
    // keeps it moves it out of the handle; one no slot took is freed after
    // the emission.
    boost::signals2::signal<void(RequestHandle&)> rpcRequestReceived;

    // Who owns the slots connected to `closed` and `rpcRequestReceived` (the
    // virtual connection): every emission of those two holds it from before
    // it begins until after it ends, outside the signal. So the last release
    // of the owner never runs inside the signal, under the slot's lock that
    // the owner's destruction takes to disconnect its slots, whoever else
    // lets go of it meanwhile. Any thread.
    void setSlotOwner(const std::shared_ptr<void>& owner);

    // The TCP socket under the TLS stream; the listener accepts into it.
    boost::asio::ip::tcp::socket& socket();
    // The client's endpoint, taken when the connection started.
    boost::asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const;

    // Starts the server-side TLS handshake; then reads the first header block.
    void start();
    // Reads the next header block: the bytes held behind the last one first
    // (requests sent one behind the other are answered in order), then from
    // the stream. Runs on the strand after the call, never inside it.
    void readHttpRequest();
    // Reads one PDU into pduBuffer(), held bytes first; ends with
    // pduReceived (or closed). Called on the strand with the PDU already
    // held, pduReceived is emitted inside this call.
    void readPduHeader();
    // The same for a PDU that follows one that was not yet the channel's
    // start PDU (a keep-alive): the deadline that readPduHeader set runs
    // on, so that nothing but the start PDU keeps the channel open.
    void readFurtherPduHeader();
    // Reads one PDU into the request (ownership passes with the handle),
    // held bytes first; ends with rpcRequestReceived(request) (or closed,
    // the request freed). Completions never run inside this call. Raises
    // ReallocationError when the request cannot hold the 16-byte common
    // header (the request freed).
    void readRpcRequest(RequestHandle request);
    // Keeps a read pending without asking for anything, so that the peer's
    // closing shows as `closed` (a channel waiting for its partner). What
    // arrives meanwhile is held for the next read, up to a bound.
    void watchForClose();

    // Writes the whole text; its length once written (enqueued, on an I/O
    // thread), 0 when the connection is closed or the write failed.
    std::size_t write(std::string text);
    // The same for a block; false when it failed.
    bool writeData(const std::uint8_t* data, std::uint32_t length);
    // The two halves of writeData, for a caller that must order its writes
    // under its own lock but not wait under it: queueWrite copies the bytes
    // into the queue and gives the write's ticket (0 when the connection
    // cannot take them, logged); waitWritten waits until that write is done
    // (false when it failed, the connection closed or the write limit
    // passed), and returns at once on a thread of the I/O service.
    std::uint64_t queueWrite(const std::uint8_t* data, std::size_t length);
    bool waitWritten(std::uint64_t ticket);
    // For a writer that queues one PDU after another (receive-pipe data,
    // answers): waits only while more than `limit` bytes are queued, and
    // then until half of them are written, with the limits of waitWritten;
    // so it need not sleep for each write. A failure of a write shows at
    // the writer's next queueWrite or wait. True once the write of `ticket`
    // is done, also on a connection closed since; false when the writes
    // failed or the connection closed before.
    bool waitQueueBelow(std::uint64_t ticket, std::size_t limit);
    // Writes queued from now on wait in the queue, in order, until
    // releaseWrites() (an OUT channel that must carry no byte before its
    // predecessor's last PDU is out). Writers wait on meanwhile, within the
    // write limit.
    void holdWrites();
    void releaseWrites();
    // Runs `done` on the connection's strand, never within this call, once
    // the write of `ticket` is out (true) or once it cannot be any more
    // (false: the writes failed or the socket closed first).
    void afterWritten(std::uint64_t ticket, std::function<void(bool)> done);
    // Marks the connection as closing: no further write is taken, waiting
    // writers return at once, a pending read ends with closed (a read that
    // completes afterwards reports nothing). What was queued before is still
    // written (within the write limit); then the socket is shut down and
    // closed (no TLS close-notify).
    void close();
    // Closes at once, without writing what is still queued (a connection
    // given up to free its descriptor).
    void abort();
    // The owner waits for the peer no more (the gateway ended the tunnel
    // the connection carries): writers waiting now or later return at once,
    // as on an I/O thread, their bytes counted as out; what is queued still
    // goes out, but a peer that takes no byte of it for `drain` (shorter
    // than the write limit) loses the connection, and the queue is dropped.
    void stopWaitingForPeer(std::chrono::milliseconds drain);

    // A thread marks itself while it runs one of the server's I/O
    // services, so that it never waits for a peer, whichever I/O service
    // the connection it writes to belongs to.
    static void markServerIoThread(bool running);
    static bool onServerIoThread();

    // The peer's address as a socket address kept inside the connection:
    // 16 bytes (AF_INET) for IPv4 clients, also those seen as ::ffff:a.b.c.d
    // on a dual-stack socket, else 28 bytes (AF_INET6). False when either
    // pointer is null or the peer is unknown.
    bool getSockAddr_in(sockaddr** address, std::int32_t* length);

    // State of the HTTP exchange, read by the connector on the strand. The
    // three header values are sticky: a block without them leaves the
    // earlier values.
    const std::string& method() const { return method_; }
    std::int32_t contentLength() const { return contentLength_; }
    const std::string& authorization() const { return authorization_; }
    bool authenticated() const { return authenticated_; }
    void setAuthenticated() { authenticated_ = true; }
    // Who authenticated on this connection: the account's SID text and its
    // DOMAIN\name; empty until then. Set on the strand before the channel is
    // dispatched, read afterwards.
    // From then on the connection's lines are held to the account's rate.
    void setIdentity(std::wstring userSid, std::wstring userName) {
        userSid_ = std::move(userSid);
        userName_ = std::move(userName);
        peerLines_.setPeer(PeerLogThrottles::account(userSid_));
    }
    const std::wstring& userSid() const { return userSid_; }
    const std::wstring& userName() const { return userName_; }
    bool isClosing() const { return closing_.load(); }

    // How far the peer got before it authenticated, for the choice of the
    // connection without credentials that gives way (StrangerPlaces). Any
    // thread.
    //
    // When the peer last completed a step of its logon: its TLS handshake,
    // its first request of ours (an RPC over HTTP request line), each later
    // one that carries an Authorization value (an NTLM or Negotiate
    // message, of which a logon has a bounded number). Bytes that complete
    // none (a header dripped byte by byte, requests answered with 404, the
    // same request without credentials again) are no step. The clock's
    // epoch until the first.
    std::chrono::steady_clock::time_point lastStep() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastStep_.load()));
    }
    // The peer completed a step at `at` (tests set the time).
    void noteStep(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
        peerSent_.store(true, std::memory_order_relaxed);
        lastStep_ = at.time_since_epoch().count();
    }
    // Whether the peer has sent any byte at all: one read, or one that
    // reached the socket, also still unread (a TLS handshake under way, an
    // I/O thread that has not come to the connection yet). Until the first
    // byte is known, each call asks the kernel, from start() until the
    // socket closes (false outside that).
    bool peerHasSent();

    // The connection's own PDU buffer (channel start PDUs).
    const std::uint8_t* pduBuffer() const { return pduBuffer_.data(); }
    std::uint32_t pduLength() const { return pduLength_; }
    std::uint32_t pduCapacity() const { return static_cast<std::uint32_t>(pduBuffer_.size()); }

private:
    enum class ReadPhase { Idle, Handshake, HttpRequest, Pdu, Rpc, Watch };
    struct PendingWrite {
        std::vector<std::uint8_t> bytes;
        std::uint64_t ticket = 0;
    };
    class OwnBufferTarget;
    class RequestTarget;

    // Steps on the strand.
    void doHandshake();
    void handle_handshake(const boost::system::error_code& ec);
    void Handle_httpRequest(const HeaderBlock& block);
    void doProcessInput();
    // Reads a PDU into pduBuffer() by the deadline in firstPduDue_.
    void readPduWithinFirstDeadline();
    void doRead();
    void handle_read(const boost::system::error_code& ec, std::size_t n);
    void handle_readFailed(const boost::system::error_code& ec);
    void deliverPdu();
    void doWrite();
    void handle_write(const boost::system::error_code& ec, std::size_t n);
    // Arms the write deadline `after` from now, unless one comes earlier.
    void armWriteDeadline(std::chrono::steady_clock::duration after);
    std::chrono::steady_clock::duration writeLimit() const;
    void handle_writeDeadlinePassed();
    void handle_writeDeadline();
    void handle_deadline(std::uint64_t generation, const char* what);
    void doClose();
    void doCloseSocket();

    // Runs a step; an exception out of it ends this connection only.
    template <typename Step>
    void guarded(const char* where, Step&& step);
    template <typename Step>
    void onStrand(const char* where, Step&& step, bool mayRunInline);
    void armDeadline(std::chrono::milliseconds limit, const char* what);
    void cancelDeadline();

    // Writes: enqueue (any thread) and wait for them (non-I/O threads).
    std::uint64_t enqueue(const std::uint8_t* data, std::size_t size);
    void startWrites();
    bool waitForQueue(std::condition_variable& condition, const std::function<bool()>& done);
    bool onIoThread() const;
    void stopWriting();
    // Hands each afterWritten() whose answer is known to the strand.
    void settleWrittenCallbacks();

    std::size_t buffered() const { return inEnd_ - inStart_; }
    void endConnection();
    void emitClosed();
    std::shared_ptr<void> slotOwner() const;
    void logReadError(const char* text, const boost::system::error_code& ec);
    void logClosedGracefully();

    boost::asio::io_context& io_;
    const HttpsConnectionLimits limits_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    Stream stream_;
    boost::asio::steady_timer readDeadline_;
    boost::asio::steady_timer writeDeadline_;
    std::atomic<bool> closing_{false};
    std::atomic<std::chrono::steady_clock::rep> lastStep_{0};
    std::atomic<bool> peerSent_{false};
    // The socket's descriptor from start() until it is closed, for
    // peerHasSent on other threads; -1 otherwise.
    std::atomic<int> socketFd_{-1};

    // --- reads (strand only)
    ReadPhase phase_ = ReadPhase::Idle;
    bool readPending_ = false;
    boost::system::error_code readError_;  // a failed read while nobody asked, reported by the next read
    std::uint64_t deadlineGeneration_ = 0;
    // When the channel's first PDU, asked for by readPduHeader, is due.
    std::chrono::steady_clock::time_point firstPduDue_;
    std::vector<std::uint8_t> in_;         // received bytes [inStart_, inEnd_) not yet used
    std::size_t inStart_ = 0;
    std::size_t inEnd_ = 0;
    PduFramer framer_;
    RequestHandle request_;
    std::string method_;
    std::int32_t contentLength_ = 0;
    std::string authorization_;
    // The lines the peer can cause, request after request and connection
    // after connection: held to the rate of all connections without
    // credentials, then to that of the account the connection logged on
    // with.
    PeerLogThrottle peerLines_{PeerLogThrottles::strangers()};
    std::vector<std::uint8_t> pduBuffer_;
    std::uint32_t pduLength_ = 0;
    bool authenticated_ = false;
    std::wstring userSid_;
    std::wstring userName_;
    bool requestStepSeen_ = false;  // the first request of ours was a step (strand)

    // --- writes: the queue under queueMutex_; the front entry is written
    // by the strand, which alone pops it.
    std::mutex queueMutex_;
    std::condition_variable writtenCondition_;
    std::deque<PendingWrite> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t writtenTicket_ = 0;  // every write up to this ticket is written
    std::condition_variable queueShrunk_;  // for writers in waitQueueBelow
    std::size_t queueWaiters_ = 0;     // writers in waitQueueBelow
    std::size_t queueWakeBelow_ = 0;   // the smallest queuedBytes_ they wait for
    bool writing_ = false;             // the strand is writing the queue
    bool held_ = false;                // holdWrites(): the queue is not written until released
    bool socketClosed_ = false;        // no queued byte goes out any more
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> writtenCallbacks_;
    bool writesFailed_ = false;        // a write failed: nothing more is written
    std::size_t frontWritten_ = 0;     // bytes of the front entry written (strand)
    bool writeDeadlineArmed_ = false;  // writeDeadline_ has a wait pending (strand)
    std::chrono::steady_clock::time_point writeDeadlineDue_;  // when it fires (strand)
    std::uint64_t writeDeadlineGeneration_ = 0;  // the wait that counts; earlier ones were replaced (strand)
    bool writersFree_ = false;         // stopWaitingForPeer(): no writer waits
    // The write limit that stopWaitingForPeer set, in steady clock ticks; 0: limits_.writeTimeout.
    std::atomic<std::chrono::steady_clock::rep> writeLimit_{0};
    // Steady clock ticks of the last write progress: bytes the socket took,
    // or bytes the client took while the socket was full (peerProgress_).
    std::atomic<std::int64_t> lastProgress_{0};
    PeerProgress peerProgress_;  // what the client takes, looked at by the write deadline (strand)

    // --- the owner of the slots (setSlotOwner), innermost lock
    mutable std::mutex slotOwnerMutex_;
    std::weak_ptr<void> slotOwner_;

    // --- the peer, taken at start
    mutable std::mutex peerMutex_;
    boost::asio::ip::tcp::endpoint peer_;
    bool peerKnown_ = false;
    sockaddr_in sockAddr4_{};
    sockaddr_in6 sockAddr6_{};
};

}  // namespace kwq
