#include "server/httpsserver.h"

#include <openssl/ssl.h>

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <filesystem>

#include "common/baseexception.h"
#include "common/filelock.h"
#include "common/log.h"

namespace kwq {

namespace {

KWQ_LOGGER("HttpsServer")

[[noreturn]] void raise(const boost::system::error_code& ec, const char* step) {
    throw boost::system::system_error(ec, step);
}

// An encrypted key in the file fails to load instead of asking for its
// password on the terminal (which would hold the server thread).
int noPassword(char*, int, int, void*) { return -1; }

boost::system::error_code sslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return boost::system::error_code(static_cast<int>(code ? code : 1), boost::asio::error::get_ssl_category());
}

}  // namespace

long HttpsServer::tlsOptions(const TlsSettings& s) {
    long options = SSL_OP_ALL | SSL_OP_NO_SSLv3;
    if (!s.enableTLSv1) options |= SSL_OP_NO_TLSv1;
    if (!s.enableTLSv1_1) options |= SSL_OP_NO_TLSv1_1;
    if (!s.enableTLSv1_2) options |= SSL_OP_NO_TLSv1_2;
    if (!s.enableTLSv1_3) options |= SSL_OP_NO_TLSv1_3;
    return options;
}

HttpsServer::HttpsServer(boost::asio::io_context& io, std::uint16_t port, const std::string& certificateDirectory,
                         const TlsSettings& settings, HttpsConnectionLimits limits)
    : io_(io),
      strand_(boost::asio::make_strand(io)),
      acceptor_(strand_),
      context_(boost::asio::ssl::context::tls_server),
      port_(port),
      cipher_(narrow16(settings.cipher)),
      limits_(limits),
      retryTimer_(strand_),
      flushTimer_(strand_),
      self_(std::make_shared<HttpsServer*>(this)) {
    namespace asio = boost::asio;
    boost::system::error_code ec;

    // The listening socket first, so that a port in use fails before any
    // certificate file is read.
    acceptor_.open(asio::ip::tcp::v6(), ec);
    if (ec) raise(ec, "open");
    acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) raise(ec, "open");
    // A restart must not be refused while old connections sit in TIME_WAIT;
    // a live listener on the port still makes the bind fail.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) raise(ec, "open");
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (ec) raise(ec, "bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) raise(ec, "listen");
    port_ = acceptor_.local_endpoint(ec).port();

    // The TLS context: version-flexible, no compression, no renegotiation,
    // the versions that the configuration switches off excluded.
    SSL_CTX* ctx = context_.native_handle();
    if (ctx == nullptr) raise(sslError(), "context");
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_options(ctx, tlsOptions(settings));
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // No server-side session cache: each full handshake would leave its
    // session there for minutes (up to 20480 of them), memory that peers
    // without credentials could grow at will. Clients resume by session
    // tickets, which carry the session themselves.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    const std::filesystem::path dir(certificateDirectory);
    const std::string pem = (dir / "Server.pem").string();
    // Certificate and key come from one version of the file: an
    // administrator's upload replaces it under the same lock.
    SSL_CTX_set_default_passwd_cb(ctx, noPassword);
    std::unique_lock<std::mutex> pemLock(fileLock(pem));
    context_.use_certificate_chain_file(pem, ec);
    if (ec) raise(ec, "use_certificate_chain_file");
    context_.use_private_key_file(pem, asio::ssl::context::pem, ec);
    if (ec) raise(ec, "use_private_key_file");
    const std::string chain = (dir / "chain.pem").string();
    if (std::filesystem::exists(chain)) {
        context_.use_certificate_chain_file(chain, ec);
        if (ec) raise(ec, "use_certificate_chain_file");
        // "chain.pem" must begin with the certificate of the key loaded
        // above; otherwise every handshake would fail.
        if (SSL_CTX_check_private_key(ctx) != 1) raise(sslError(), "use_certificate_chain_file");
    }
    pemLock.unlock();

    // Descriptors run low when the accepted ones come near the soft
    // open-file limit (the kernel hands out the lowest free number).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto limit = static_cast<std::size_t>(files.rlim_cur);
        pressureRelief_ = std::max<std::size_t>(16, limit / 32);
        pressureThreshold_ = limit > 2 * pressureRelief_ ? limit - pressureRelief_ : limit / 2;
    }

    LOG4CPLUS_INFO(logger(), "start in progress on port " << port_);
    startAccept();
    armLogFlush();
}

HttpsServer::~HttpsServer() {
    *self_ = nullptr;
    boost::system::error_code ec;
    retryTimer_.cancel();
    flushTimer_.cancel();
    // What the peers' throttles still hold back is written at the stop.
    PeerLogThrottles::flushAll();
    acceptor_.close(ec);
}

std::uint16_t HttpsServer::localPort() const { return port_; }

void HttpsServer::setAcceptHandler(AcceptHandler handler) { acceptHandler_ = std::move(handler); }

void HttpsServer::setDescriptorPressureHandler(PressureHandler handler) { pressureHandler_ = std::move(handler); }

void HttpsServer::setConnectionIo(IoPicker picker) { connectionIo_ = std::move(picker); }

void HttpsServer::startAccept() {
    paused_ = false;
    armAccept();
}

void HttpsServer::armAccept() {
    auto& io = connectionIo_ ? connectionIo_() : io_;
    auto connection = std::make_shared<HttpsConnection>(io, context_, cipher_, limits_);
    boost::system::error_code ec;
    acceptor_.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec) raise(ec, "set_option");
    std::weak_ptr<HttpsServer*> self = self_;
    acceptor_.async_accept(connection->socket(), [self, connection](const boost::system::error_code& error) {
        auto alive = self.lock();
        if (!alive || *alive == nullptr) return;  // the listener is gone
        (*alive)->Handle_accept(connection, error);
    });
}

void HttpsServer::Handle_accept(const HttpsConnection::Pointer& connection, const boost::system::error_code& error) {
    if (error) {
        logAcceptError(error);
        if (isDescriptorShortage(error) && pressureHandler_) pressureHandler_(pressureRelief_);
        // A cancel (stopListen) ends accepting until startAccept is posted
        // again; any other failure (out of descriptors, a reset before the
        // accept) ends only this accept, and accepting resumes shortly.
        if (error != boost::asio::error::operation_aborted && !paused_) retryAcceptLater();
        return;
    }
    if (pressureHandler_ && pressureThreshold_ > 0 &&
        static_cast<std::size_t>(connection->socket().native_handle()) >= pressureThreshold_)
        pressureHandler_(pressureRelief_);
    try {
        if (acceptHandler_)
            acceptHandler_(connection);
        else
            connection->start();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Handle_accept: connection dropped: " << toUtf8(exceptionText(e)));
        connection->close();
    }
    // An accept that completed before a pause began arms no new one.
    if (paused_) return;
    try {
        armAccept();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Handle_accept: " << e.what());
        retryAcceptLater();
    }
}

bool HttpsServer::isDescriptorShortage(const boost::system::error_code& error) {
    return error == boost::asio::error::no_descriptors ||
           error == boost::system::errc::too_many_files_open_in_system;
}

void HttpsServer::logAcceptError(const boost::system::error_code& error) {
    // Out of descriptors, every retry fails again: one line a second says
    // so without flooding the log.
    if (isDescriptorShortage(error)) {
        std::size_t heldBack = 0;
        if (!descriptorShortageLog_.allow(LogThrottle::Clock::now(), heldBack)) return;
        if (heldBack > 0) {
            LOG4CPLUS_FATAL(logger(), "Handle_accept error. Error was : " << error.message() << " (" << heldBack
                                                                          << " more since the last such line)");
            return;
        }
    }
    LOG4CPLUS_FATAL(logger(), "Handle_accept error. Error was : " << error.message());
}

void HttpsServer::retryAcceptLater() {
    if (!acceptor_.is_open()) return;
    retryTimer_.expires_after(std::chrono::milliseconds(100));
    std::weak_ptr<HttpsServer*> self = self_;
    retryTimer_.async_wait([self](const boost::system::error_code& ec) {
        auto alive = self.lock();
        if (ec || !alive || *alive == nullptr || (*alive)->paused_) return;
        try {
            (*alive)->armAccept();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Handle_accept: " << e.what());
            (*alive)->retryAcceptLater();
        }
    });
}

// Once a second the counts that the peers' throttles held back and may
// write by now are written, so that none waits for the next line of its
// kind.
void HttpsServer::armLogFlush() {
    flushTimer_.expires_after(std::chrono::seconds(1));
    std::weak_ptr<HttpsServer*> self = self_;
    flushTimer_.async_wait([self](const boost::system::error_code& ec) {
        auto alive = self.lock();
        if (ec || !alive || *alive == nullptr) return;
        PeerLogThrottles::flushDue();
        (*alive)->armLogFlush();
    });
}

void HttpsServer::stop() {
    paused_ = true;
    retryTimer_.cancel();
    boost::system::error_code ec;
    acceptor_.cancel(ec);
    if (ec) raise(ec, "cancel");
    LOG4CPLUS_INFO(logger(), "HttpsServer was stopped. ");
}

}  // namespace kwq
