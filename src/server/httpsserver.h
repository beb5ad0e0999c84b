// The gateway's TLS listener: one IPv6 socket that also serves IPv4 clients
// (seen as ::ffff:a.b.c.d), the TLS context that all its connections share,
// and one pending accept at a time. Every operation runs on the listener's
// own strand: the context posts `stop` and `startAccept` to executor()
// instead of calling them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/logthrottle.h"
#include "connection/httpsconnection.h"
#include "server/tlssettings.h"

namespace kwq {

class HttpsServer {
public:
    // Builds the listening socket, then the TLS context from "Server.pem"
    // (and "chain.pem" when present) in `certificateDirectory`, then starts
    // accepting. Every failure raises a boost::system::system_error whose
    // text names the failed step ("open", "bind", "listen", "context",
    // "set_options", "use_certificate_chain_file", "use_private_key_file",
    // "check_private_key", "set_option").
    HttpsServer(boost::asio::io_context& io, std::uint16_t port, const std::string& certificateDirectory,
                const TlsSettings& settings, HttpsConnectionLimits limits = HttpsConnectionLimits());
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // What happens to each accepted connection; by default its TLS handshake
    // starts. Set it before the I/O service runs the first accept.
    using AcceptHandler = std::function<void(const HttpsConnection::Pointer&)>;
    void setAcceptHandler(AcceptHandler handler);

    // The I/O service each accepted connection is to run on (one of several
    // that one thread each runs, so that a connection's work stays on one
    // thread); by default the listener's own. Set it before the first accept.
    using IoPicker = std::function<boost::asio::io_context&()>;
    void setConnectionIo(IoPicker picker);

    // Called when free descriptors run low (an accepted descriptor near the
    // open-file limit, or an accept that failed for lack of descriptors),
    // with the number of connections the owner should give up.
    using PressureHandler = std::function<void(std::size_t)>;
    void setDescriptorPressureHandler(PressureHandler handler);

    // Arms one more accept (and ends a pause).
    void startAccept();
    // Pauses accepting: cancels the pending accepts (they complete with
    // operation_aborted) and a pending retry; nothing is accepted until
    // startAccept is called again.
    void stop();

    // The strand that runs the listener's operations and completions.
    boost::asio::any_io_executor executor() { return strand_; }

    // The port actually bound (the configured one, or the one the system
    // chose for port 0).
    std::uint16_t localPort() const;

    // The options the TLS context gets for the four version switches.
    static long tlsOptions(const TlsSettings& settings);

private:
    void armAccept();
    void Handle_accept(const HttpsConnection::Pointer& connection, const boost::system::error_code& error);
    void retryAcceptLater();
    void armLogFlush();
    // The FATAL line of a failed accept; for lack of descriptors at most one
    // a second.
    void logAcceptError(const boost::system::error_code& error);
    static bool isDescriptorShortage(const boost::system::error_code& error);

    boost::asio::io_context& io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ssl::context context_;
    std::uint16_t port_;
    std::string cipher_;
    AcceptHandler acceptHandler_;
    PressureHandler pressureHandler_;
    IoPicker connectionIo_;
    HttpsConnectionLimits limits_;
    // Accepted descriptors from this number on mean that few are left.
    std::size_t pressureThreshold_ = 0;
    std::size_t pressureRelief_ = 0;  // connections given up at a time
    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer flushTimer_;  // the peers' log counts, once a second
    bool paused_ = false;  // set by stop, cleared by startAccept
    LogThrottle descriptorShortageLog_{std::chrono::seconds(1)};
    // Lets a completion that arrives after the listener was deleted see so.
    std::shared_ptr<HttpsServer*> self_;
};

}  // namespace kwq
