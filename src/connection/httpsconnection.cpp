#include "connection/httpsconnection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "common/baseexception.h"
#include "common/bytes.h"
#include "common/log.h"
#include "connection/httpheaderblock.h"

namespace kwq {
namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger log = getLogger("HttpsCon");
    return log;
}

const char* const kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Length: 13\r\n"
    "Content-Type: text/html\r\n"
    "\r\nAccess Denied";

}  // namespace

// The plain challenge: a request without credentials, and a refused logon.
const char* const HttpsConnection::kUnauthorizedAnswer =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "WWW-Authenticate: NTLM\r\n"
    "WWW-Authenticate: Negotiate\r\n"
    "\r\nAccess Denied";

namespace {

constexpr std::size_t kPduHeaderLength = 16;  // connection-oriented common header (C706 12.6.1)
constexpr std::size_t kInitialPduCapacity = 4096;
constexpr std::size_t kReadChunk = 4096;

// A peer's orderly close (close-notify, or TCP close without it) or our own
// cancel: what the gateway reports as "closed gracefully".
bool isGracefulClose(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
           ec == boost::asio::error::operation_aborted;
}

std::uint16_t fragLengthOf(const std::uint8_t* header) {
    ByteReader reader(header, kPduHeaderLength);
    std::uint16_t fragLength = 0;
    reader.seek(8);
    reader.readU16LE(fragLength);  // never swapped by the data representation
    return fragLength;
}

}  // namespace

HttpsConnection::HttpsConnection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                                 const std::string& cipherList, HttpsConnectionLimits limits)
    : io_(io),
      limits_(limits),
      stream_(io, context),
      firstRequestTimer_(io),
      pduBuffer_(kInitialPduCapacity) {
    stream_.next_layer().setWriteLimit(limits_.writeTimeout, limits_.serverThreadWriteTimeout, &closing_);
    if (!cipherList.empty()) ::SSL_set_cipher_list(stream_.native_handle(), cipherList.c_str());
}

HttpsConnection::~HttpsConnection() {
    {
        std::lock_guard<std::mutex> lock(writeLock);
        closeSocketLocked();
    }
    // A read step still queued when the I/O service was torn down.
    if (request_ != nullptr) request_->destroy();
}

boost::asio::ip::tcp::socket& HttpsConnection::socket() { return stream_.next_layer().socket(); }

boost::asio::ip::tcp::endpoint HttpsConnection::remoteEndpoint(boost::system::error_code& ec) {
    std::lock_guard<std::mutex> lock(writeLock);
    return socket().remote_endpoint(ec);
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
    } catch (const char* bare) {
        text = bare;
    } catch (...) {
        text = "unknown exception";
    }
    LOG4CPLUS_ERROR(logger(), "Exception in " << where << ": " << text << " Closing connection.");
    endConnection();
}

void HttpsConnection::post(void (HttpsConnection::*step)(), const char* where) {
    boost::asio::post(io_, [self = shared_from_this(), step, where] {
        self->guarded(where, [&] { (self.get()->*step)(); });
    });
}

// Ends the connection from inside a read path: the pending read (if any) is
// dropped, the socket closed and `closed` emitted once.
void HttpsConnection::endConnection() {
    if (request_ != nullptr) {
        request_->destroy();
        request_ = nullptr;
    }
    phase_ = ReadPhase::Idle;
    close();
    emitClosed();
}

void HttpsConnection::emitClosed() {
    {
        std::lock_guard<std::mutex> lock(writeLock);
        boost::system::error_code ignored;
        firstRequestTimer_.cancel(ignored);
    }
    closed();
}

void HttpsConnection::logReadError(const char* text, const boost::system::error_code& ec) {
    if (closing_.load() || isGracefulClose(ec))
        LOG4CPLUS_TRACE(logger(), "Connection closed gracefully.");
    else
        LOG4CPLUS_ERROR(logger(), text << ec.message());
}

// ---- non-blocking reads under the lock --------------------------------------

bool HttpsConnection::checkOpenLocked(boost::system::error_code& ec) {
    if (waitError_) {
        ec = waitError_;
        waitError_.clear();
    } else if (!socket().is_open()) {
        ec = boost::asio::error::operation_aborted;
    }
    return !ec;
}

void HttpsConnection::armReadWaitLocked() {
    socket().async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
}

std::size_t HttpsConnection::readSomeLocked(std::uint8_t* data, std::size_t size, boost::system::error_code& ec) {
    if (!checkOpenLocked(ec)) return 0;
    const std::size_t n = stream_.read_some(boost::asio::buffer(data, size), ec);
    if (ec == boost::asio::error::would_block) {
        armReadWaitLocked();
    } else if (n > 0 && ec) {
        waitError_ = ec;  // bytes came with an error: deliver the bytes, report the error next
        ec.clear();
    }
    return n;
}

void HttpsConnection::onReadable(const boost::system::error_code& ec) {
    guarded("onReadable", [&] {
        if (ec) waitError_ = ec;
        continueRead();
    });
}

void HttpsConnection::continueRead() {
    switch (phase_) {
        case ReadPhase::Handshake: doHandshake(); break;
        case ReadPhase::HttpRequest: doReadHeaderBlock(); break;
        case ReadPhase::PduHeader:
        case ReadPhase::PduPacket:
        case ReadPhase::RpcHeader:
        case ReadPhase::RpcPacket: doFill(); break;
        case ReadPhase::Idle: break;  // the read was ended meanwhile
    }
}

// ---- TLS handshake ---------------------------------------------------------

void HttpsConnection::start() {
    {
        std::lock_guard<std::mutex> lock(writeLock);
        boost::system::error_code ec;
        socket().non_blocking(true, ec);
        if (ec) waitError_ = ec;  // reported as the handshake's failure
        firstRequestTimer_.expires_after(limits_.firstRequestTimeout);
        firstRequestTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->handle_firstRequestTimeout(ec);
        });
    }
    phase_ = ReadPhase::Handshake;
    post(&HttpsConnection::doHandshake, "handle_handshake");
}

void HttpsConnection::doHandshake() {
    if (phase_ != ReadPhase::Handshake) return;
    boost::system::error_code ec;
    {
        std::lock_guard<std::mutex> lock(writeLock);
        if (checkOpenLocked(ec)) {
            stream_.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec == boost::asio::error::would_block) {
                armReadWaitLocked();
                return;
            }
        }
    }
    phase_ = ReadPhase::Idle;
    handle_handshake(ec);
}

void HttpsConnection::handle_handshake(const boost::system::error_code& ec) {
    if (ec) {
        LOG4CPLUS_ERROR(logger(), "handle_handshake error. Error was : " << ec.message());
        emitClosed();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(writeLock);
        boost::system::error_code optionError;
        socket().set_option(boost::asio::ip::tcp::no_delay(true), optionError);
        if (optionError) throw boost::system::system_error(optionError, "set_option");
    }
    readHttpRequest();
}

void HttpsConnection::handle_firstRequestTimeout(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || firstRequestDone_.load()) return;
    LOG4CPLUS_ERROR(logger(), "No complete HTTP request within " << limits_.firstRequestTimeout.count()
                                                                 << " ms of the connection. Closing connection.");
    close();  // the pending handshake or header read ends with `closed`
}

// ---- HTTP header blocks ------------------------------------------------------

void HttpsConnection::readHttpRequest() {
    headerBuffer_.clear();
    phase_ = ReadPhase::HttpRequest;
    post(&HttpsConnection::doReadHeaderBlock, "Handle_httpRequest");
}

void HttpsConnection::doReadHeaderBlock() {
    if (phase_ != ReadPhase::HttpRequest) return;
    for (;;) {
        switch (scanHeaderBlock(headerBuffer_.data(), headerBuffer_.size(), limits_.maxHeaderBlock,
                                limits_.maxHeaderLine)) {
            case HeaderBlockScan::Complete:
                phase_ = ReadPhase::Idle;
                Handle_httpRequest(boost::system::error_code());
                return;
            case HeaderBlockScan::TooLarge:
                LOG4CPLUS_ERROR(logger(), "HTTP request header block over " << limits_.maxHeaderBlock
                                                                           << " bytes or a line over "
                                                                           << limits_.maxHeaderLine
                                                                           << " bytes. Closing connection.");
                endConnection();
                return;
            case HeaderBlockScan::Incomplete: break;
        }
        std::uint8_t chunk[kReadChunk];
        boost::system::error_code ec;
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(writeLock);
            n = readSomeLocked(chunk, sizeof chunk, ec);
        }
        if (ec == boost::asio::error::would_block) return;
        if (ec) {
            phase_ = ReadPhase::Idle;
            Handle_httpRequest(ec);
            return;
        }
        headerBuffer_.insert(headerBuffer_.end(), chunk, chunk + n);
    }
}

void HttpsConnection::Handle_httpRequest(const boost::system::error_code& ec) {
    if (ec) {
        logReadError("Handle_httpRequest read error. Error was : ", ec);
        emitClosed();
        return;
    }
    firstRequestDone_ = true;
    {
        std::lock_guard<std::mutex> lock(writeLock);
        boost::system::error_code ignored;
        firstRequestTimer_.cancel(ignored);
    }

    const HeaderBlock block = parseHeaderBlock(headerBuffer_.data(), headerBuffer_.size());
    headerBuffer_.erase(headerBuffer_.begin(), headerBuffer_.begin() + static_cast<std::ptrdiff_t>(block.consumed));
    bool answered = false;
    switch (block.requestLine) {
        case HeaderBlock::RequestLine::Empty:
            LOG4CPLUS_ERROR(logger(), "Invalid (empty) HTTP request");
            answered = true;
            break;
        case HeaderBlock::RequestLine::NotFound:
            if (write(kNotFoundAnswer) == 0) {
                endConnection();  // the client is gone; let the owner drop it
                return;
            }
            answered = true;
            break;
        case HeaderBlock::RequestLine::Matched:
            method_ = block.method;
            if (block.contentLength) contentLength_ = *block.contentLength;
            if (block.authorization) authorization_ = *block.authorization;
            break;
    }

    if (!authorization_.empty()) {
        // A connection-authenticated client whose request was answered here
        // gets nothing further on this connection; nobody listening for
        // requests means the same.
        if (answered || requestReceived.empty()) {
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

// ---- PDUs ------------------------------------------------------------------

std::uint8_t* HttpsConnection::fillTarget() {
    return (phase_ == ReadPhase::RpcHeader || phase_ == ReadPhase::RpcPacket) ? request_->pdu : pduBuffer_.data();
}

// Moves what the header buffer holds, up to what the fill still needs.
// True when that completes the fill.
bool HttpsConnection::takeHeaderBufferBytes() {
    const std::size_t n = std::min(headerBuffer_.size(), needed_ - filled_);
    if (n > 0) {
        std::memcpy(fillTarget() + filled_, headerBuffer_.data(), n);
        headerBuffer_.erase(headerBuffer_.begin(), headerBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
        filled_ += n;
    }
    return filled_ == needed_;
}

// Fills [filled_, needed_) of the current target: held bytes first, then
// the stream. A fill completed by held bytes completes at once for the
// connection's own buffer and by a posted step for a request.
void HttpsConnection::startFill() {
    const bool rpc = phase_ == ReadPhase::RpcHeader || phase_ == ReadPhase::RpcPacket;
    if (!takeHeaderBufferBytes())
        post(&HttpsConnection::doFill, "doFill");
    else if (rpc)
        post(&HttpsConnection::completeFill, "completeFill");
    else
        completeFill();
}

void HttpsConnection::doFill() {
    while (filled_ < needed_) {
        if (phase_ == ReadPhase::Idle) return;
        boost::system::error_code ec;
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(writeLock);
            n = readSomeLocked(fillTarget() + filled_, needed_ - filled_, ec);
        }
        if (ec == boost::asio::error::would_block) return;
        if (ec) {
            failFill(ec);
            return;
        }
        filled_ += n;
    }
    completeFill();
}

void HttpsConnection::completeFill() {
    switch (phase_) {
        case ReadPhase::PduHeader: Handle_pduHeader(); break;
        case ReadPhase::PduPacket: Handle_pduPacket(); break;
        case ReadPhase::RpcHeader: Handle_rpcRequestHeader(); break;
        case ReadPhase::RpcPacket: Handle_rpcRequestPacket(); break;
        default: break;
    }
}

void HttpsConnection::failFill(const boost::system::error_code& ec) {
    const bool header = phase_ == ReadPhase::PduHeader || phase_ == ReadPhase::RpcHeader;
    RPCRequest* request = request_;
    request_ = nullptr;
    phase_ = ReadPhase::Idle;
    logReadError(header ? "Handle_pduHeader read error. Error was : " : "Handle_pduPacket read error. Error was : ",
                 ec);
    if (request != nullptr) request->destroy();
    emitClosed();
}

void HttpsConnection::readPduHeader() {
    phase_ = ReadPhase::PduHeader;
    filled_ = 0;
    needed_ = kPduHeaderLength;
    startFill();
}

void HttpsConnection::Handle_pduHeader() {
    const std::uint16_t fragLength = fragLengthOf(pduBuffer_.data());
    if (fragLength < kPduHeaderLength) {
        LOG4CPLUS_ERROR(logger(), "PDU with frag_length " << fragLength << " received. Closing connection.");
        endConnection();
        return;
    }
    if (fragLength > pduBuffer_.size()) {
        try {
            pduBuffer_.resize(fragLength);
        } catch (const std::bad_alloc&) {
            throw kReallocationErrorText;
        }
    }
    pduLength_ = fragLength;
    phase_ = ReadPhase::PduPacket;
    needed_ = fragLength;
    startFill();
}

void HttpsConnection::Handle_pduPacket() {
    phase_ = ReadPhase::Idle;
    if (closing_.load()) return;
    pduReceived();
}

void HttpsConnection::readRpcRequest(RPCRequest* request) {
    request->reservePdu(static_cast<std::uint32_t>(kPduHeaderLength));
    request_ = request;
    phase_ = ReadPhase::RpcHeader;
    filled_ = 0;
    needed_ = kPduHeaderLength;
    startFill();
}

void HttpsConnection::Handle_rpcRequestHeader() {
    if (closing_.load()) {
        request_->destroy();
        request_ = nullptr;
        phase_ = ReadPhase::Idle;
        return;
    }
    const std::uint16_t fragLength = fragLengthOf(request_->pdu);
    if (fragLength < kPduHeaderLength) {
        LOG4CPLUS_ERROR(logger(), "PDU with frag_length " << fragLength << " received. Closing connection.");
        endConnection();
        return;
    }
    request_->reservePdu(fragLength);
    phase_ = ReadPhase::RpcPacket;
    needed_ = fragLength;
    startFill();
}

void HttpsConnection::Handle_rpcRequestPacket() {
    RPCRequest* request = request_;
    request_ = nullptr;
    phase_ = ReadPhase::Idle;
    if (closing_.load() || rpcRequestReceived.empty()) {
        request->destroy();
        return;
    }
    rpcRequestReceived(request);
}

// ---- writes and close --------------------------------------------------------

bool HttpsConnection::writeBlock(const void* data, std::size_t size) {
    boost::system::error_code ec;
    {
        std::lock_guard<std::mutex> lock(writeLock);
        boost::asio::write(stream_, boost::asio::buffer(data, size), ec);
    }
    if (!ec) return true;
    LOG4CPLUS_ERROR(logger(), "Exception while writing. Exception was : " << ec.message());
    // A client that stopped reading: the TLS stream is now mid-record, so
    // nothing more can be written on it.
    if (ec == boost::asio::error::timed_out) close();
    return false;
}

std::size_t HttpsConnection::write(std::string text) { return writeBlock(text.data(), text.size()) ? text.size() : 0; }

void HttpsConnection::writeData(const std::uint8_t* data, std::uint32_t length) { writeBlock(data, length); }

void HttpsConnection::close() {
    closing_ = true;  // first: a writer waiting for the socket gives up
    std::lock_guard<std::mutex> lock(writeLock);
    closeSocketLocked();
}

void HttpsConnection::closeSocketLocked() {
    boost::system::error_code ec;
    firstRequestTimer_.cancel(ec);
    bool failed = false;
    auto& tcp = socket();
    if (tcp.is_open()) {
        tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        failed = static_cast<bool>(ec);
    }
    tcp.close(ec);  // also after a failed shutdown, so that a pending wait ends
    failed = failed || ec;
    if (failed) LOG4CPLUS_ERROR(logger(), "Exception caught while closing socket");
}

// ---- peer address ------------------------------------------------------------

bool HttpsConnection::getSockAddr_in(sockaddr** address, std::int32_t* length) {
    if (address == nullptr || length == nullptr) return false;
    try {
        boost::asio::ip::tcp::endpoint peer;
        {
            std::lock_guard<std::mutex> lock(writeLock);
            peer = socket().remote_endpoint();
        }
        const boost::asio::ip::address ip = peer.address();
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
        LOG4CPLUS_ERROR(logger(), "Exception in getSockAddr_in caught. Exception was: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "Unkown exception caught ");
    }
    return false;
}

}  // namespace kwq
