#include "connection/httpsconnection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

#include "common/baseexception.h"
#include "common/kernelqueue.h"
#include "common/log.h"
#include "common/logthrottle.h"
#include "common/peerprogress.h"
#include "connection/wire/httpheaderblock.h"

namespace kwq {
namespace {

KWQ_LOGGER("HttpsCon")

const char* const kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Length: 13\r\n"
    "Content-Type: text/html\r\n"
    "\r\nAccess Denied";

// The answer to a line that is no HTTP request line; the connection ends
// behind it.
const char* const kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

constexpr std::size_t kInitialPduCapacity = 4096;
constexpr std::size_t kReadChunk = 16 * 1024;
// Before the connection authenticates, reads are smaller: a peer without
// credentials that sends little and then nothing makes the connection
// hold no more than this (the header block's bound still holds for what it
// does send).
constexpr std::size_t kStrangerReadChunk = 4 * 1024;
// Writes queued behind the one under way are joined up to the payload of
// one TLS record: the same bytes go out in fewer records, with fewer
// syscalls and wake-ups on both sides.
constexpr std::size_t kJoinedWriteLimit = 16 * 1024;
// What a connection that waits for its partner channel holds of what its
// client sends meanwhile before it stops reading.
constexpr std::size_t kWatchLimit = 64 * 1024;

// A peer's orderly close (close-notify, or TCP close without it) or our own
// cancel: what the gateway reports as "closed gracefully".
bool isGracefulClose(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
           ec == boost::asio::error::operation_aborted;
}

std::int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// The plain challenge: a request without credentials, and a refused logon.
const char* const HttpsConnection::kUnauthorizedAnswer =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "WWW-Authenticate: NTLM\r\n"
    "WWW-Authenticate: Negotiate\r\n"
    "\r\nAccess Denied";

// The connection's own PDU buffer: made with the first PDU (at least 4096
// bytes), grown to a PDU's frag_length, never shrunk.
class HttpsConnection::OwnBufferTarget : public PduTarget {
public:
    explicit OwnBufferTarget(HttpsConnection& connection) : connection_(connection) {}
    std::uint8_t* reserve(std::uint16_t fragLength) override {
        if (fragLength > connection_.pduBuffer_.size()) {
            try {
                connection_.pduBuffer_.resize(std::max<std::size_t>(fragLength, kInitialPduCapacity));
            } catch (const std::bad_alloc&) {
                throw ReallocationError();
            }
        }
        connection_.pduLength_ = fragLength;
        return connection_.pduBuffer_.data();
    }

private:
    HttpsConnection& connection_;
};

// The record of a running channel's read.
class HttpsConnection::RequestTarget : public PduTarget {
public:
    explicit RequestTarget(RPCRequest& request) : request_(request) {}
    std::uint8_t* reserve(std::uint16_t fragLength) override {
        request_.reservePdu(fragLength);
        return request_.pdu;
    }

private:
    RPCRequest& request_;
};

HttpsConnection::HttpsConnection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                                 const std::string& cipherList, HttpsConnectionLimits limits)
    : io_(io),
      limits_(limits),
      strand_(boost::asio::make_strand(io)),
      stream_(strand_, context),
      readDeadline_(strand_),
      writeDeadline_(strand_),
      // The PDU buffer is made with the first PDU: a connection that never
      // authenticates reads none.
      pduBuffer_() {
    if (!cipherList.empty()) ::SSL_set_cipher_list(stream_.native_handle(), cipherList.c_str());
}

HttpsConnection::~HttpsConnection() {
    // No operation is pending any more (each holds the connection).
    boost::system::error_code ec;
    auto& tcp = socket();
    if (tcp.is_open()) {
        tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        tcp.close(ec);
    }
}

boost::asio::ip::tcp::socket& HttpsConnection::socket() { return stream_.next_layer(); }

boost::asio::ip::tcp::endpoint HttpsConnection::remoteEndpoint(boost::system::error_code& ec) const {
    std::lock_guard<std::mutex> lock(peerMutex_);
    if (!peerKnown_) {
        ec = boost::asio::error::not_connected;
        return {};
    }
    ec.clear();
    return peer_;
}

// ---- running steps --------------------------------------------------------

template <typename Step>
void HttpsConnection::guarded(const char* where, Step&& step) {
    std::string text;
    try {
        step();
        return;
    } catch (const std::exception& e) {
        text = toUtf8(exceptionText(e));
    } catch (...) {
        text = "unknown exception";
    }
    KWQ_LOG_PEER_LINE_FOR(peerLines_, std::string(where) + ": " + text, ERROR, logger(),
                          "Exception in " << where << ": " << text << " Closing connection.");
    endConnection();
}

// Runs a step on the strand: inline when the caller is on it already and
// that is allowed, else posted.
template <typename Step>
void HttpsConnection::onStrand(const char* where, Step&& step, bool mayRunInline) {
    if (mayRunInline && strand_.running_in_this_thread()) {
        guarded(where, step);
        return;
    }
    boost::asio::post(strand_, [self = shared_from_this(), where, step = std::forward<Step>(step)]() mutable {
        self->guarded(where, step);
    });
}

// Ends the connection from a read path: the pending read (if any) is
// dropped, the socket closed and `closed` emitted once.
void HttpsConnection::endConnection() {
    request_.reset();
    phase_ = ReadPhase::Idle;
    close();
    emitClosed();
}

void HttpsConnection::emitClosed() {
    cancelDeadline();
    // Held across the emission: see setSlotOwner.
    const auto owner = slotOwner();
    closed();
}

void HttpsConnection::setSlotOwner(const std::shared_ptr<void>& owner) {
    std::lock_guard<std::mutex> lock(slotOwnerMutex_);
    slotOwner_ = owner;
}

std::shared_ptr<void> HttpsConnection::slotOwner() const {
    std::lock_guard<std::mutex> lock(slotOwnerMutex_);
    return slotOwner_.lock();
}

void HttpsConnection::logReadError(const char* text, const boost::system::error_code& ec) {
    if (isGracefulClose(ec))
        logClosedGracefully();
    else
        KWQ_LOG_PEER_LINE_FOR(peerLines_, std::string(text) + ec.message(), ERROR, logger(), text << ec.message());
}

void HttpsConnection::logClosedGracefully() {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "Connection closed gracefully.");
}

// ---- deadlines -----------------------------------------------------------------

void HttpsConnection::armDeadline(std::chrono::milliseconds limit, const char* what) {
    const std::uint64_t generation = ++deadlineGeneration_;
    readDeadline_.expires_after(limit);
    readDeadline_.async_wait([self = shared_from_this(), generation, what](const boost::system::error_code& ec) {
        if (!ec) self->guarded("handle_deadline", [&] { self->handle_deadline(generation, what); });
    });
}

void HttpsConnection::cancelDeadline() {
    ++deadlineGeneration_;
    readDeadline_.cancel();
}

void HttpsConnection::handle_deadline(std::uint64_t generation, const char* what) {
    if (generation != deadlineGeneration_ || closing_.load()) return;
    KWQ_LOG_PEER_LINE_FOR(peerLines_, what, ERROR, logger(), what << ". Closing connection.");
    close();  // the pending read ends with `closed`
}

// ---- TLS handshake ---------------------------------------------------------

void HttpsConnection::start() {
    // What waits for the client stays in the write queue, not in the
    // kernel (common/kernelqueue.h).
    limitUnsentBytes(socket().native_handle());
    boost::system::error_code ec;
    const auto peer = socket().remote_endpoint(ec);
    if (!ec) {
        std::lock_guard<std::mutex> lock(peerMutex_);
        peer_ = peer;
        peerKnown_ = true;
    }
    // Before the strand touches the socket; taken back before it closes.
    if (socket().is_open()) socketFd_ = socket().native_handle();
    onStrand("handle_handshake", [this] { doHandshake(); }, false);
}

// A descriptor closed and reused between the load and the call could make
// one answer come from another socket; the connection is closing then, and
// whoever asks looks at that first.
bool HttpsConnection::peerHasSent() {
    if (peerSent_.load(std::memory_order_relaxed)) return true;
    const auto bytes = bytesFromPeer(socketFd_.load());
    if (!bytes || *bytes == 0) return false;
    peerSent_.store(true, std::memory_order_relaxed);
    return true;
}

void HttpsConnection::doHandshake() {
    phase_ = ReadPhase::Handshake;
    armDeadline(limits_.firstRequestTimeout, "No complete HTTP request within the time allowed for the first one");
    stream_.async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                                self->guarded("handle_handshake", [&] { self->handle_handshake(ec); });
                            });
}

void HttpsConnection::handle_handshake(const boost::system::error_code& ec) {
    if (ec) {
        phase_ = ReadPhase::Idle;
        // The gateway's own close (a deadline, a place or a descriptor
        // given up, the stop) is no failure of the handshake.
        if (closing_.load() || ec == boost::asio::error::operation_aborted)
            logClosedGracefully();
        else
            KWQ_LOG_PEER_LINE_FOR(peerLines_, ec.message(), ERROR, logger(),
                                  "handle_handshake error. Error was : " << ec.message());
        emitClosed();
        return;
    }
    // The gateway closed the socket while the handshake's last bytes were
    // taken (its place given up, the stop): it ends here, quietly.
    if (closing_.load()) {
        phase_ = ReadPhase::Idle;
        logClosedGracefully();
        emitClosed();
        return;
    }
    noteStep();
    boost::system::error_code optionError;
    socket().set_option(boost::asio::ip::tcp::no_delay(true), optionError);
    if (optionError) throw boost::system::system_error(optionError, "set_option");
    // The first block's deadline runs on from the start of the handshake.
    inStart_ = inEnd_ = 0;
    phase_ = ReadPhase::HttpRequest;
    doProcessInput();
}

// ---- reads ---------------------------------------------------------------------

// The bytes held behind the last block are the next requests (a client may
// send requests one behind the other without waiting for the answers):
// they are kept and answered in order. Always posted, never run inside
// the call: a caller that asks for the next request before it writes its
// answer (the NTLM challenge) gets that answer out first, and a run of
// held requests is answered one after the other, not by recursion.
void HttpsConnection::readHttpRequest() {
    onStrand("Handle_httpRequest", [this] {
        if (closing_.load()) return;  // closed meanwhile: nothing more is answered
        phase_ = ReadPhase::HttpRequest;
        armDeadline(limits_.requestTimeout, "No complete HTTP request within the time allowed");
        doProcessInput();
    }, false);
}

void HttpsConnection::readPduHeader() {
    onStrand("Handle_pduHeader", [this] {
        firstPduDue_ = std::chrono::steady_clock::now() + limits_.firstPduTimeout;
        readPduWithinFirstDeadline();
    }, true);
}

void HttpsConnection::readFurtherPduHeader() {
    onStrand("Handle_pduHeader", [this] { readPduWithinFirstDeadline(); }, true);
}

void HttpsConnection::readPduWithinFirstDeadline() {
    using namespace std::chrono;
    phase_ = ReadPhase::Pdu;
    framer_.reset();
    const auto left = duration_cast<milliseconds>(firstPduDue_ - steady_clock::now());
    armDeadline(std::max(left, milliseconds(0)), "No PDU of the channel within the time allowed");
    doProcessInput();
}

// The record travels to the strand in its handle: freed with the step when
// the I/O service goes before the step runs.
void HttpsConnection::readRpcRequest(RequestHandle request) {
    request->reservePdu(static_cast<std::uint32_t>(kPduHeaderLength));
    onStrand("Handle_pduHeader", [this, held = std::move(request)]() mutable {
        request_ = std::move(held);  // a read asked for twice keeps the newer one
        phase_ = ReadPhase::Rpc;
        framer_.reset();
        doProcessInput();
    }, false);
}

void HttpsConnection::watchForClose() {
    onStrand("watchForClose", [this] {
        if (phase_ != ReadPhase::Idle) return;
        phase_ = ReadPhase::Watch;
        doProcessInput();
    }, true);
}

// Uses what the input buffer holds for the read asked for; reads more from
// the stream when that is not enough.
void HttpsConnection::doProcessInput() {
    switch (phase_) {
        case ReadPhase::Idle:
        case ReadPhase::Handshake: return;
        case ReadPhase::Watch:
            if (buffered() < kWatchLimit) doRead();
            return;
        case ReadPhase::HttpRequest:
            // Empty lines are passed over here, in a loop: the request
            // behind them is due when the first of them was.
            for (;;) {
                switch (scanHeaderBlock(in_.data() + inStart_, buffered(), limits_.maxHeaderBlock,
                                        limits_.maxHeaderLine)) {
                    case HeaderBlockScan::Complete: {
                        const HeaderBlock block = parseHeaderBlock(in_.data() + inStart_, buffered());
                        inStart_ += block.consumed;
                        if (block.requestLine == HeaderBlock::RequestLine::Empty) {
                            KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(), "Invalid (empty) HTTP request");
                            continue;
                        }
                        if (block.requestLine == HeaderBlock::RequestLine::Matched && !authenticated_ &&
                            (!requestStepSeen_ || block.authorization)) {
                            requestStepSeen_ = true;
                            noteStep();
                        }
                        phase_ = ReadPhase::Idle;
                        cancelDeadline();
                        Handle_httpRequest(block);
                        return;
                    }
                    case HeaderBlockScan::TooLarge:
                        KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(),
                                          "HTTP request header block over " << limits_.maxHeaderBlock
                                              << " bytes or a line over " << limits_.maxHeaderLine
                                              << " bytes. Closing connection.");
                        endConnection();
                        return;
                    case HeaderBlockScan::Incomplete: doRead(); return;
                }
            }
        case ReadPhase::Pdu:
        case ReadPhase::Rpc: {
            if (closing_.load()) {
                // A read asked for after the close reports nothing.
                request_.reset();
                phase_ = ReadPhase::Idle;
                return;
            }
            OwnBufferTarget own(*this);
            PduFramer::Result result;
            if (phase_ == ReadPhase::Rpc) {
                RequestTarget target(*request_);
                result = framer_.feed(in_.data() + inStart_, buffered(), target);
            } else {
                result = framer_.feed(in_.data() + inStart_, buffered(), own);
            }
            inStart_ += result.consumed;
            switch (result.status) {
                case PduFramer::Status::Complete: deliverPdu(); return;
                case PduFramer::Status::BadLength:
                    KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(),
                                      "PDU with frag_length " << framer_.fragLength()
                                          << " received. Closing connection.");
                    endConnection();
                    return;
                case PduFramer::Status::BadRepresentation:
                    // Its length cannot be read, so neither can anything after it.
                    KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(),
                                      "PDU with a reserved integer format in its data representation "
                                      "received. Closing connection.");
                    endConnection();
                    return;
                case PduFramer::Status::NeedMore: doRead(); return;
            }
        }
    }
}

void HttpsConnection::deliverPdu() {
    if (phase_ == ReadPhase::Pdu) {
        phase_ = ReadPhase::Idle;
        cancelDeadline();
        pduReceived();
        return;
    }
    RequestHandle request = std::move(request_);
    phase_ = ReadPhase::Idle;
    // The owner of the slot is held from before the emission until after
    // it: its last release, when another thread let go of it meanwhile,
    // runs here, with no lock of the signal held (see setSlotOwner).
    auto owner = slotOwner();
    rpcRequestReceived(request);
    request.reset();  // no slot took it: freed
    owner.reset();
}

void HttpsConnection::doRead() {
    if (readPending_ || closing_.load()) return;
    if (readError_) {
        const auto ec = readError_;
        readError_.clear();
        handle_readFailed(ec);
        return;
    }
    // Room behind the held bytes; held bytes move to the front first.
    if (inStart_ > 0) {
        std::memmove(in_.data(), in_.data() + inStart_, buffered());
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    const std::size_t chunk = authenticated_ ? kReadChunk : kStrangerReadChunk;
    if (in_.size() < inEnd_ + chunk) in_.resize(inEnd_ + chunk);
    readPending_ = true;
    stream_.async_read_some(boost::asio::buffer(in_.data() + inEnd_, chunk),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                self->guarded("handle_read", [&] { self->handle_read(ec, n); });
                            });
}

void HttpsConnection::handle_read(const boost::system::error_code& ec, std::size_t n) {
    readPending_ = false;
    inEnd_ += n;
    if (n > 0 && !authenticated_) peerSent_.store(true, std::memory_order_relaxed);
    if (ec) {
        if (phase_ == ReadPhase::Idle) {
            readError_ = ec;  // nobody asked: the next read reports it
            return;
        }
        handle_readFailed(ec);
        return;
    }
    if (closing_.load()) return;  // closed meanwhile: what came is not reported
    doProcessInput();
}

void HttpsConnection::handle_readFailed(const boost::system::error_code& ec) {
    const ReadPhase phase = phase_;
    phase_ = ReadPhase::Idle;
    switch (phase) {
        case ReadPhase::HttpRequest: logReadError("Handle_httpRequest read error. Error was : ", ec); break;
        case ReadPhase::Pdu:
        case ReadPhase::Rpc:
            logReadError(framer_.headerComplete() ? "Handle_pduPacket read error. Error was : "
                                                  : "Handle_pduHeader read error. Error was : ",
                         ec);
            break;
        default: logReadError("Handle_pduHeader read error. Error was : ", ec); break;
    }
    request_.reset();
    emitClosed();
}

// ---- HTTP header blocks ------------------------------------------------------

// One request, one answer: 404 for a request that is not ours, 400 and the
// end of the connection for a line that is no HTTP request line, 401 for
// ours without credentials; a request with credentials goes to the slot,
// which answers it.
void HttpsConnection::Handle_httpRequest(const HeaderBlock& block) {
    switch (block.requestLine) {
        case HeaderBlock::RequestLine::Empty: return;  // passed over before
        case HeaderBlock::RequestLine::Malformed:
            KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(), "No HTTP request line. Closing connection.");
            write(kBadRequestAnswer);
            endConnection();  // the answer goes out before the socket closes
            return;
        case HeaderBlock::RequestLine::NotFound:
            // A connection-authenticated client whose request was answered
            // here gets nothing further on this connection.
            if (write(kNotFoundAnswer) == 0 || !authorization_.empty()) {
                endConnection();
                return;
            }
            readHttpRequest();
            return;
        case HeaderBlock::RequestLine::Matched:
            method_ = block.method;
            if (block.contentLength) contentLength_ = *block.contentLength;
            if (block.authorization) authorization_ = *block.authorization;
            break;
    }

    if (!authorization_.empty()) {
        // Nobody listening for requests: nothing more happens here.
        if (requestReceived.empty()) {
            endConnection();
            return;
        }
        requestReceived();
        return;
    }
    if (write(kUnauthorizedAnswer) > 0)
        readHttpRequest();
    else
        endConnection();
}

// ---- writes ----------------------------------------------------------------------

namespace {
thread_local bool serverIoThread = false;
}  // namespace

void HttpsConnection::markServerIoThread(bool running) { serverIoThread = running; }

bool HttpsConnection::onServerIoThread() { return serverIoThread; }

bool HttpsConnection::onIoThread() const { return serverIoThread || io_.get_executor().running_in_this_thread(); }

// Appends a copy of the bytes to the queue; the ticket of the write, 0 when
// the connection cannot take it.
std::uint64_t HttpsConnection::enqueue(const std::uint8_t* data, std::size_t size) {
    std::uint64_t ticket = 0;
    bool overflow = false;
    bool startWriting = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (writesFailed_ || closing_.load()) return 0;
        if (size > limits_.maxQueuedBytes - std::min(queuedBytes_, limits_.maxQueuedBytes)) {
            overflow = true;
        } else {
            ticket = ++nextTicket_;
            // The front entry is the strand's while it writes it; a later
            // one takes more bytes, and its ticket stands for all of them.
            if (queue_.size() >= 2 && queue_.back().bytes.size() + size <= kJoinedWriteLimit) {
                auto& back = queue_.back();
                back.bytes.insert(back.bytes.end(), data, data + size);
                back.ticket = ticket;
            } else {
                queue_.push_back(PendingWrite{std::vector<std::uint8_t>(data, data + size), ticket});
            }
            queuedBytes_ += size;
            if (!writing_ && !held_) {
                writing_ = true;
                startWriting = true;
                lastProgress_ = steadyNow();
            }
        }
    }
    if (overflow) {
        KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(),
                          "Write queue over " << limits_.maxQueuedBytes
                              << " bytes: the client does not read. Closing connection.");
        close();
        return 0;
    }
    if (startWriting) startWrites();
    return ticket;
}

// The first write of an idle queue starts at once when the caller runs on
// the strand already (an answer of the connection's own handler, an OUT
// channel's start written by its own I/O thread): the bytes leave before
// the handler goes on, and no other thread is woken for them. A failure to
// start it goes up to the handler's own guard, which ends the connection
// once the caller's locks are let go. Any other caller hands the write to
// the strand.
void HttpsConnection::startWrites() {
    if (strand_.running_in_this_thread()) {
        doWrite();
        return;
    }
    boost::asio::post(strand_, [self = shared_from_this()] { self->doWrite(); });
}

void HttpsConnection::holdWrites() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    held_ = true;
}

void HttpsConnection::releaseWrites() {
    bool startWriting = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        held_ = false;
        if (!writing_ && !queue_.empty() && !writesFailed_) {
            writing_ = true;
            startWriting = true;
            lastProgress_ = steadyNow();
        }
    }
    if (startWriting) startWrites();
}

void HttpsConnection::afterWritten(std::uint64_t ticket, std::function<void(bool)> done) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writtenCallbacks_.emplace_back(ticket, std::move(done));
    }
    settleWrittenCallbacks();
}

void HttpsConnection::settleWrittenCallbacks() {
    std::vector<std::pair<bool, std::function<void(bool)>>> settled;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        const bool ended = writesFailed_ || socketClosed_;
        for (auto it = writtenCallbacks_.begin(); it != writtenCallbacks_.end();) {
            const bool out = writtenTicket_ >= it->first;
            if (!out && !ended) {
                ++it;
                continue;
            }
            settled.emplace_back(out, std::move(it->second));
            it = writtenCallbacks_.erase(it);
        }
    }
    for (auto& [out, done] : settled)
        boost::asio::post(strand_, [out = out, done = std::move(done)] { done(out); });
}

// Waits on `condition` until `done` holds (true), the writes fail or the
// connection closes (false). A client that takes nothing for the write
// limit is given up by the write deadline on the strand, which alone sees
// what the client takes; a writer gives up by itself only when no progress
// at all was seen for half as long again (an I/O service that no longer
// runs).
bool HttpsConnection::waitForQueue(std::condition_variable& condition, const std::function<bool()>& done) {
    const auto giveUp = limits_.writeTimeout + limits_.writeTimeout / 2;
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        if (done() || writersFree_) return true;
        if (writesFailed_ || closing_.load()) return false;
        condition.wait_for(lock, giveUp);
        const auto idle = std::chrono::steady_clock::duration(steadyNow() - lastProgress_.load());
        if (!done() && !writesFailed_ && !closing_.load() && idle >= giveUp) {
            lock.unlock();
            KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(),
                              "Exception while writing. Exception was : "
                                  << boost::system::error_code(boost::asio::error::timed_out).message());
            close();
            return false;
        }
    }
}

std::size_t HttpsConnection::write(std::string text) {
    return writeData(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()))
               ? text.size()
               : 0;
}

bool HttpsConnection::writeData(const std::uint8_t* data, std::uint32_t length) {
    const std::uint64_t ticket = queueWrite(data, length);
    return ticket != 0 && waitWritten(ticket);
}

std::uint64_t HttpsConnection::queueWrite(const std::uint8_t* data, std::size_t length) {
    const std::uint64_t ticket = enqueue(data, length);
    if (ticket == 0)
        KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(),
                          "Exception while writing. Exception was : "
                              << boost::system::error_code(boost::asio::error::not_connected).message());
    return ticket;
}

bool HttpsConnection::waitWritten(std::uint64_t ticket) {
    // A thread of the I/O service never waits for a peer.
    if (onIoThread()) return true;
    return waitForQueue(writtenCondition_, [&] { return writtenTicket_ >= ticket; });
}

bool HttpsConnection::waitQueueBelow(std::uint64_t ticket, std::size_t limit) {
    if (onIoThread()) return true;
    const std::size_t wakeBelow = limit / 2;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Bytes that are out count whatever happened to the connection since.
        if (writtenTicket_ >= ticket) return true;
        if (writesFailed_ || closing_.load()) return false;
        if (queuedBytes_ <= limit) return true;
        ++queueWaiters_;
        queueWakeBelow_ = queueWaiters_ == 1 ? wakeBelow : std::min(queueWakeBelow_, wakeBelow);
    }
    const bool out = waitForQueue(queueShrunk_, [&] {
        return writtenTicket_ >= ticket || (queuedBytes_ <= wakeBelow && !writesFailed_ && !closing_.load());
    });
    std::lock_guard<std::mutex> lock(queueMutex_);
    --queueWaiters_;
    return out;
}

void HttpsConnection::doWrite() {
    const PendingWrite* front = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (writesFailed_ || queue_.empty()) {
            writing_ = false;
            front = nullptr;
        } else {
            front = &queue_.front();  // only this strand pops it
        }
    }
    if (front == nullptr) {
        if (closing_.load()) doCloseSocket();  // what was queued before the close is out
        return;
    }
    armWriteDeadline(PeerProgress::lookInterval(writeLimit()));
    stream_.async_write_some(boost::asio::buffer(front->bytes.data() + frontWritten_,
                                                 front->bytes.size() - frontWritten_),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                 self->guarded("handle_write", [&] { self->handle_write(ec, n); });
                             });
}

// One deadline watches every write of a writing period: it is armed when
// none is pending and looks at the last progress when it fires, so that a
// write does not set and cancel a timer of its own. It stays armed after
// the last write and holds the connection only weakly, so that it keeps no
// idle connection alive. It fires a sixth of the write limit after the last
// progress; only a write that has not moved since looks at what the client
// takes (common/peerprogress.h).
void HttpsConnection::armWriteDeadline(std::chrono::steady_clock::duration after) {
    const auto due = std::chrono::steady_clock::now() + after;
    if (writeDeadlineArmed_ && writeDeadlineDue_ <= due) return;
    // A wait still pending (a longer limit) ends as cancelled and counts no more.
    writeDeadlineArmed_ = true;
    writeDeadlineDue_ = due;
    const std::uint64_t generation = ++writeDeadlineGeneration_;
    writeDeadline_.expires_at(due);
    writeDeadline_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!self) return;  // destroyed meanwhile: the wait ended with the timer
        if (generation != self->writeDeadlineGeneration_) return;
        self->writeDeadlineArmed_ = false;
        if (!ec) self->guarded("handle_writeDeadline", [&] { self->handle_writeDeadlinePassed(); });
    });
}

std::chrono::steady_clock::duration HttpsConnection::writeLimit() const {
    const auto limit = writeLimit_.load();
    return limit > 0 ? std::chrono::steady_clock::duration(limit)
                     : std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.writeTimeout);
}

void HttpsConnection::stopWaitingForPeer(std::chrono::milliseconds drain) {
    const auto limit = std::max<std::chrono::steady_clock::rep>(
        1, std::chrono::duration_cast<std::chrono::steady_clock::duration>(drain).count());
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writersFree_ = true;
        if (limit < writeLimit().count()) writeLimit_ = limit;
        writtenCondition_.notify_all();
        queueShrunk_.notify_all();
    }
    std::shared_ptr<HttpsConnection> self = weak_from_this().lock();
    if (!self) return;
    // A write under way is judged by the new limit at once.
    boost::asio::post(strand_, [self] {
        self->guarded("stopWaitingForPeer",
                      [&] { self->armWriteDeadline(std::chrono::steady_clock::duration::zero()); });
    });
}

// The deadline came. A write that moved lately is watched on; one that has
// not moved for a while has what the client takes looked at, and is given
// up once the client has taken no byte for the write limit. A client that
// reads slowly but steadily keeps its connection, however long its socket
// stays full.
void HttpsConnection::handle_writeDeadlinePassed() {
    bool writing = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writing = writing_ && !writesFailed_ && !queue_.empty();
    }
    if (!writing || !socket().is_open()) return;
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto limit = writeLimit();
    const auto interval = PeerProgress::lookInterval(limit);
    const Clock::time_point lastProgress{Clock::duration(lastProgress_.load())};
    if (now - lastProgress < interval) {
        armWriteDeadline(lastProgress + interval - now);
        return;
    }
    const PeerProgress::Look look = peerProgress_.look(now, lastProgress, bytesTakenByPeer(socket().native_handle()));
    if (look.took) lastProgress_ = now.time_since_epoch().count();  // seen by the writers that wait
    if (PeerProgress::stalled(now, look.quietSince, limit)) {
        handle_writeDeadline();
        return;
    }
    armWriteDeadline(std::min(interval, look.quietSince + limit - now));
}

// A client that stopped reading: the write (and any read) end with the
// socket, which is reset: what it still held for the client is dropped at
// once, and the client learns the end at once, not behind it.
void HttpsConnection::handle_writeDeadline() {
    KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(),
                      "Exception while writing. Exception was : "
                          << boost::system::error_code(boost::asio::error::timed_out).message());
    resetOnClose(socket().native_handle());
    closing_ = true;  // before any writer learns that its write failed
    stopWriting();
    close();
    doCloseSocket();
}

void HttpsConnection::handle_write(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
        writeDeadline_.cancel();
        if (socket().is_open())
            KWQ_LOG_PEER_LINE_FOR(peerLines_, ec.message(), ERROR, logger(),
                                  "Exception while writing. Exception was : " << ec.message());
        // The TLS stream may be mid-record: nothing more can be written on it.
        closing_ = true;
        stopWriting();
        close();
        doCloseSocket();
        return;
    }
    lastProgress_ = steadyNow();
    frontWritten_ += n;
    bool settle = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        settle = !writtenCallbacks_.empty();
        auto& front = queue_.front();
        if (frontWritten_ == front.bytes.size()) {
            writtenTicket_ = front.ticket;
            queuedBytes_ -= front.bytes.size();
            queue_.pop_front();
            frontWritten_ = 0;
            writtenCondition_.notify_all();
            if (queueWaiters_ > 0 && queuedBytes_ <= queueWakeBelow_) queueShrunk_.notify_all();
        }
    }
    if (settle) settleWrittenCallbacks();
    doWrite();
}

// A write failed: nothing more is written; every waiting writer returns.
void HttpsConnection::stopWriting() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writesFailed_ = true;
        writtenCondition_.notify_all();
        queueShrunk_.notify_all();
    }
    settleWrittenCallbacks();
}

// ---- close -----------------------------------------------------------------------

void HttpsConnection::close() {
    closing_ = true;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        peerKnown_ = false;
    }
    {
        // Waiting writers return at once; what is queued still goes out.
        std::lock_guard<std::mutex> lock(queueMutex_);
        writtenCondition_.notify_all();
        queueShrunk_.notify_all();
    }
    std::shared_ptr<HttpsConnection> self = weak_from_this().lock();
    if (!self) {
        doCloseSocket();  // not owned (yet): nobody else uses the socket
        return;
    }
    boost::asio::dispatch(strand_, [self] { self->doClose(); });
}

void HttpsConnection::abort() {
    stopWriting();
    close();
}

// The reading side ends now; the socket closes once the answers queued
// before the close are written (within the write limit), so that an answer
// followed by a close reaches the client.
void HttpsConnection::doClose() {
    readDeadline_.cancel();
    bool draining = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        draining = writing_ && !writesFailed_;
    }
    if (!draining) {
        doCloseSocket();
        return;
    }
    boost::system::error_code ec;
    if (socket().is_open()) socket().shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ec);
}

void HttpsConnection::doCloseSocket() {
    boost::system::error_code ec;
    readDeadline_.cancel();
    writeDeadline_.cancel();
    bool failed = false;
    auto& tcp = socket();
    socketFd_ = -1;
    if (tcp.is_open()) {
        tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        failed = static_cast<bool>(ec) && ec != boost::asio::error::not_connected;
        tcp.close(ec);  // also after a failed shutdown, so that a pending read ends
        failed = failed || ec;
    }
    if (failed) LOG4CPLUS_ERROR(logger(), "Exception caught while closing socket");
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        socketClosed_ = true;
    }
    settleWrittenCallbacks();
}

// ---- peer address ------------------------------------------------------------

bool HttpsConnection::getSockAddr_in(sockaddr** address, std::int32_t* length) {
    if (address == nullptr || length == nullptr) return false;
    try {
        boost::system::error_code ec;
        const auto peer = remoteEndpoint(ec);
        if (ec) throw boost::system::system_error(ec, "remote_endpoint");
        const boost::asio::ip::address ip = peer.address();
        std::lock_guard<std::mutex> lock(peerMutex_);
        if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
            const auto v4 = ip.is_v4() ? ip.to_v4() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                                                      ip.to_v6());
            const auto bytes = v4.to_bytes();
            sockAddr4_ = sockaddr_in{};
            sockAddr4_.sin_family = AF_INET;
            sockAddr4_.sin_port = htons(peer.port());
            std::memcpy(&sockAddr4_.sin_addr, bytes.data(), bytes.size());
            *address = reinterpret_cast<sockaddr*>(&sockAddr4_);
            *length = static_cast<std::int32_t>(sizeof(sockaddr_in));
        } else {
            const auto bytes = ip.to_v6().to_bytes();
            sockAddr6_ = sockaddr_in6{};
            sockAddr6_.sin6_family = AF_INET6;
            sockAddr6_.sin6_port = htons(peer.port());
            std::memcpy(&sockAddr6_.sin6_addr, bytes.data(), bytes.size());
            *address = reinterpret_cast<sockaddr*>(&sockAddr6_);
            *length = static_cast<std::int32_t>(sizeof(sockaddr_in6));
        }
        return true;
    } catch (const std::exception& e) {
        KWQ_LOG_PEER_LINE_FOR(peerLines_, e.what(), ERROR, logger(),
                              "Exception in getSockAddr_in caught. Exception was: " << e.what());
    } catch (...) {
        KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(), "Unkown exception caught ");
    }
    return false;
}

}  // namespace kwq
