// A TLS client for probing the gateway's listener: it connects, runs the
// client side of the handshake with a time limit and tells how it ended and
// which protocol version was agreed. A handshake that has not ended when the
// limit passes stays pending, so the caller can wait for it again later.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kwq::testutil {

class TlsProbe {
public:
    // `minVersion`/`maxVersion`: TLS1_2_VERSION, TLS1_3_VERSION or 0 (no bound).
    explicit TlsProbe(int minVersion = 0, int maxVersion = 0)
        : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_) {
        context_.set_verify_mode(boost::asio::ssl::verify_none);
        SSL_set_min_proto_version(stream_.native_handle(), minVersion);
        SSL_set_max_proto_version(stream_.native_handle(), maxVersion);
    }

    // The TCP connect; a refused one raises. A listener that does not accept
    // still completes it (the system's backlog).
    void connect(const std::string& address, std::uint16_t port) {
        stream_.lowest_layer().connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
    }

    void startHandshake() {
        result_.reset();
        stream_.async_handshake(boost::asio::ssl::stream_base::client,
                                [this](const boost::system::error_code& ec) { result_ = ec; });
    }

    // Runs the pending handshake until it ends or `limit` passes; true when
    // it has ended (successfully or not).
    bool waitHandshake(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!result_ && std::chrono::steady_clock::now() < deadline) {
            io_.restart();
            io_.run_one_until(deadline);
        }
        return result_.has_value();
    }

    // The handshake's outcome; timed_out while it has not ended.
    boost::system::error_code error() const { return result_ ? *result_ : boost::asio::error::timed_out; }

    // Connects, shakes hands and waits at most `limit`; the outcome.
    boost::system::error_code handshake(const std::string& address, std::uint16_t port,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        boost::system::error_code ec;
        stream_.lowest_layer().connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port), ec);
        if (ec) return ec;
        startHandshake();
        waitHandshake(limit);
        return error();
    }

    // The agreed version ("TLSv1.2", "TLSv1.3").
    std::string version() { return SSL_get_version(stream_.native_handle()); }

    // Reads until the peer ends the stream or `limit` passes; true when it ended.
    bool waitForEnd(std::chrono::milliseconds limit) {
        char byte;
        std::optional<boost::system::error_code> ended;
        stream_.async_read_some(boost::asio::buffer(&byte, 1),
                                [&](const boost::system::error_code& ec, std::size_t) { ended = ec; });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        io_.restart();
        while (!ended && io_.run_one_until(deadline) > 0) {
        }
        const bool result = ended && *ended;
        if (!ended) {
            boost::system::error_code ignored;
            stream_.lowest_layer().cancel(ignored);
            io_.restart();
            io_.run();
        }
        return result;
    }

    void close() {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream() { return stream_; }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    std::optional<boost::system::error_code> result_;
};

}  // namespace kwq::testutil
