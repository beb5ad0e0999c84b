// One accepted TLS connection of the gateway: the server side of the TLS
// handshake, the HTTP request header blocks of RPC over HTTP (MS-RPCH 2.1.2)
// with their NTLM/Negotiate exchange, the PDUs of a channel, the writes of
// answers and PDUs, and the close. What it reads it reports through four
// signals; it knows nothing of authentication, RTS or RPC.
//
// Threads and the TLS stream
// --------------------------
// Reads and their completions run on the thread that runs the I/O service
// (the HTTPS server thread); writes come from any thread (the server thread
// inside a slot, a virtual connection's processing and receiving threads);
// close comes from any thread. The TLS object is never used by two threads at
// once: every operation on the stream, the socket or the deadline timer runs
// under `writeLock`, and nothing else is done while it is held.
//
// * Reads never wait under the lock. A read takes the lock, lets the TLS
//   stream read without blocking (the transport, TimedSocket, fails with
//   would_block when the socket has nothing), and, when the stream needs more
//   bytes, arms an asynchronous wait for readability before it lets go. The
//   wait's completion tries again. Data that the TLS layer already holds is
//   always consumed before a wait is armed.
// * Writes run synchronously on the writer's own thread under the lock and
//   return when every byte was handed to the socket. A writer never waits for
//   the server thread, so a writer that holds its own locks (the proxy's
//   channel locks) cannot deadlock with a server-thread handler that waits
//   for those locks; a writer on the server thread simply writes.
// * A writer whose client stopped reading waits at most the write time limit
//   without progress; then the write fails (logged) and the connection is
//   closed. close() sets `closing` before it takes the lock, and a waiting
//   writer sees it within 50 ms, so close never waits long for a writer.
// * `writeLock` is innermost: it is taken under the callers' locks and no
//   other lock is taken while it is held; signals are emitted without it.
//
// The public read calls (start, readHttpRequest, readPduHeader,
// readRpcRequest) and the fields read by the connector are for the server
// thread, inside this connection's own signals or posted there. At most one
// read is pending; after each reported PDU the slot issues the next read.
//
// Limits: the TLS handshake plus the first header block must finish within
// `firstRequestTimeout`; a header block may hold at most `maxHeaderBlock`
// bytes and a line `maxHeaderLine`; a PDU must claim a frag_length of at
// least 16. Each violation ends the connection: it is closed and `closed`
// is emitted.
//
// Every pending asynchronous operation (timer, readability wait, posted
// step) holds a shared pointer to the connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/rpcrequest.h"
#include "connection/timedsocket.h"

namespace kwq {

struct HttpsConnectionLimits {
    std::chrono::milliseconds firstRequestTimeout{30000};  // handshake plus first header block
    std::chrono::milliseconds writeTimeout{30000};         // a write without progress
    // The same on the HTTPS server thread, whose waiting holds up every
    // other connection: the answers written there are small, and a client
    // whose socket buffers are full of them has stopped reading.
    std::chrono::milliseconds serverThreadWriteTimeout{2000};
    std::size_t maxHeaderBlock = 16 * 1024;                // bytes of a header block, "\r\n\r\n" included
    std::size_t maxHeaderLine = 8 * 1024;                  // bytes of one header line
};

class HttpsConnection : public std::enable_shared_from_this<HttpsConnection> {
public:
    using Pointer = std::shared_ptr<HttpsConnection>;

    // The plain 401 challenge with both schemes.
    static const char* const kUnauthorizedAnswer;
    using Stream = boost::asio::ssl::stream<TimedSocket>;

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
    // A complete PDU was read into that request; the slot owns the request.
    boost::signals2::signal<void(RPCRequest*)> rpcRequestReceived;

    // The TCP socket under the TLS stream; the listener accepts into it.
    boost::asio::ip::tcp::socket& socket();
    // The client's endpoint (taken under the connection's lock).
    boost::asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec);

    // Starts the server-side TLS handshake; then reads the first header block.
    void start();
    // Drops the bytes held in the header buffer and reads the next header block.
    void readHttpRequest();
    // Reads one PDU into pduBuffer(), bytes held in the header buffer first;
    // ends with pduReceived (or closed). When the held bytes complete the
    // PDU, pduReceived is emitted inside this call.
    void readPduHeader();
    // Reads one PDU into the request (ownership passes with the call), bytes
    // held in the header buffer first; ends with rpcRequestReceived(request)
    // (or closed, the request destroyed). Completions are never run inside
    // this call. Raises kReallocationErrorText when the request cannot hold
    // the 16-byte common header.
    void readRpcRequest(RPCRequest* request);

    // Writes the whole text; the number of bytes written, 0 after an error.
    std::size_t write(std::string text);
    // Writes the whole block; an error is only logged.
    void writeData(const std::uint8_t* data, std::uint32_t length);
    // Marks the connection as closing, shuts the socket down and closes it
    // (no TLS close-notify). A pending read then ends with closed; a read
    // that completes afterwards reports nothing.
    void close();

    // The peer's address as a socket address kept inside the connection:
    // 16 bytes (AF_INET) for IPv4 clients, also those seen as ::ffff:a.b.c.d
    // on a dual-stack socket, else 28 bytes (AF_INET6). False when either
    // pointer is null or the peer is unknown.
    bool getSockAddr_in(sockaddr** address, std::int32_t* length);

    // State of the HTTP exchange, read by the connector. The three header
    // values are sticky: a block without them leaves the earlier values.
    const std::string& method() const { return method_; }
    std::int32_t contentLength() const { return contentLength_; }
    const std::string& authorization() const { return authorization_; }
    bool authenticated() const { return authenticated_; }
    void setAuthenticated() { authenticated_ = true; }
    // Who authenticated on this connection: the account's SID text and its
    // DOMAIN\name; empty until then. Set on the server thread before the
    // channel is dispatched, read afterwards.
    void setIdentity(std::wstring userSid, std::wstring userName) {
        userSid_ = std::move(userSid);
        userName_ = std::move(userName);
    }
    const std::wstring& userSid() const { return userSid_; }
    const std::wstring& userName() const { return userName_; }
    bool isClosing() const { return closing_.load(); }

    // The connection's own PDU buffer (channel start PDUs).
    const std::uint8_t* pduBuffer() const { return pduBuffer_.data(); }
    std::uint32_t pduLength() const { return pduLength_; }
    std::uint32_t pduCapacity() const { return static_cast<std::uint32_t>(pduBuffer_.size()); }

private:
    enum class ReadPhase { Idle, Handshake, HttpRequest, PduHeader, PduPacket, RpcHeader, RpcPacket };

    // Steps of the reads, each run on the I/O service.
    void doHandshake();
    void handle_handshake(const boost::system::error_code& ec);
    void doReadHeaderBlock();
    void Handle_httpRequest(const boost::system::error_code& ec);
    void startFill();
    void doFill();
    void completeFill();
    void failFill(const boost::system::error_code& ec);
    void Handle_pduHeader();
    void Handle_pduPacket();
    void Handle_rpcRequestHeader();
    void Handle_rpcRequestPacket();
    void onReadable(const boost::system::error_code& ec);
    void continueRead();
    void handle_firstRequestTimeout(const boost::system::error_code& ec);

    // Runs a step; an exception out of it ends this connection only.
    template <typename Step>
    void guarded(const char* where, Step&& step);
    void post(void (HttpsConnection::*step)(), const char* where);

    std::size_t readSomeLocked(std::uint8_t* data, std::size_t size, boost::system::error_code& ec);
    bool checkOpenLocked(boost::system::error_code& ec);
    void armReadWaitLocked();
    std::uint8_t* fillTarget();
    bool takeHeaderBufferBytes();
    bool writeBlock(const void* data, std::size_t size);
    void closeSocketLocked();
    void endConnection();
    void emitClosed();
    void logReadError(const char* text, const boost::system::error_code& ec);

    boost::asio::io_context& io_;
    const HttpsConnectionLimits limits_;
    std::atomic<bool> closing_{false};
    // Serialises every operation on the stream, the socket and the timer.
    std::mutex writeLock;
    Stream stream_;
    boost::asio::steady_timer firstRequestTimer_;
    std::atomic<bool> firstRequestDone_{false};

    // State of the pending read (server thread only).
    ReadPhase phase_ = ReadPhase::Idle;
    std::size_t filled_ = 0;
    std::size_t needed_ = 0;
    RPCRequest* request_ = nullptr;
    boost::system::error_code waitError_;  // failed readability wait, reported by the next read

    std::vector<std::uint8_t> headerBuffer_;  // header block bytes and whatever followed them
    std::string method_;
    std::int32_t contentLength_ = 0;
    std::string authorization_;
    std::vector<std::uint8_t> pduBuffer_;
    std::uint32_t pduLength_ = 0;
    bool authenticated_ = false;
    std::wstring userSid_;
    std::wstring userName_;

    sockaddr_in sockAddr4_{};
    sockaddr_in6 sockAddr6_{};
};

}  // namespace kwq
