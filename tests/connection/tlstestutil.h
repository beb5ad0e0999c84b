// In-process TLS peers for the connection tests: a server context with a
// throw-away self-signed certificate, an I/O service on its own thread that
// accepts HttpsConnections, a TLS client driven with time limits, and a
// recorder of the connection's signals.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection/httpsconnection.h"
#include "testutil/iothread.h"
#include "testutil/receivesteps.h"

namespace kwq::testutil {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// A server context with a fresh P-256 key and a self-signed certificate.
inline void useThrowAwayCertificate(ssl::context& context) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("key generation failed");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    const bool ok = SSL_CTX_use_certificate(context.native_handle(), cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context.native_handle(), key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("certificate not accepted");
}

// Records the signals of one connection, with the PDU bytes they deliver.
class SignalLog {
public:
    struct Event {
        std::string name;
        std::vector<std::uint8_t> data;
    };
    void add(std::string name, std::vector<std::uint8_t> data = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({std::move(name), std::move(data)});
        cv_.notify_all();
    }
    // Waits until `name` was recorded `count` times.
    bool waitFor(const std::string& name, std::size_t count = 1, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return countLocked(name) >= count; });
    }
    std::size_t count(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(name);
    }
    // The data of the n-th event of that name.
    std::vector<std::uint8_t> data(const std::string& name, std::size_t n = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : events_)
            if (e.name == name && n-- == 0) return e.data;
        return {};
    }

private:
    std::size_t countLocked(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events_) n += e.name == name;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// The HTTPS server thread: an I/O service with an acceptor on loopback.
class TestServer {
public:
    explicit TestServer(const tcp::endpoint& bindTo = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                        bool dualStack = false)
        : context_(ssl::context::tls_server), acceptor_(io_), work_(asio::make_work_guard(io_)) {
        useThrowAwayCertificate(context_);
        acceptor_.open(bindTo.protocol());
        if (bindTo.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(!dualStack));
        acceptor_.bind(bindTo);
        acceptor_.listen();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() { stop(); }
    // Stops the server thread; slots run no more after this.
    void stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        asio::post(io_, [this] { acceptor_.close(); });
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    asio::io_context& io() { return io_; }
    ssl::context& context() { return context_; }

    // Arms one accept; `setup` connects the signals, then the connection starts.
    std::future<HttpsConnection::Pointer> acceptOne(std::function<void(const HttpsConnection::Pointer&)> setup,
                                                    HttpsConnectionLimits limits = HttpsConnectionLimits()) {
        auto promise = std::make_shared<std::promise<HttpsConnection::Pointer>>();
        auto future = promise->get_future();
        asio::post(io_, [this, promise, setup, limits] {
            auto connection = std::make_shared<HttpsConnection>(io_, context_, "", limits);
            acceptor_.async_accept(connection->socket(), [connection, promise, setup](boost::system::error_code ec) {
                if (ec) {
                    promise->set_value(nullptr);
                    return;
                }
                setup(connection);
                connection->start();
                promise->set_value(connection);
            });
        });
        return future;
    }
    // Runs a call on the server thread and waits for it.
    void run(const std::function<void()>& call) { runOnIoThread(io_, call); }

private:
    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// A TLS client whose reads and handshake have time limits.
class TlsClient {
public:
    TlsClient() : context_(ssl::context::tls_client), stream_(io_, context_) {
        context_.set_verify_mode(ssl::verify_none);
    }
    // `smallSteps`: the client takes in small steps (testutil/receivesteps.h).
    void connect(const std::string& address, unsigned short port, bool handshake = true, bool smallSteps = false) {
        const tcp::endpoint endpoint(asio::ip::make_address(address), port);
        if (smallSteps) {
            stream_.lowest_layer().open(endpoint.protocol());
            testutil::takeInSmallSteps(stream_.lowest_layer().native_handle());
        }
        stream_.lowest_layer().connect(endpoint);
        stream_.lowest_layer().set_option(tcp::no_delay(true));
        if (!handshake) return;
        boost::system::error_code ec = boost::asio::error::timed_out;
        stream_.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& e) { ec = e; });
        runFor(10s);
        if (ec) throw std::runtime_error("client handshake: " + ec.message());
    }
    void write(const std::string& text) { write(text.data(), text.size()); }
    void write(const void* data, std::size_t size) { asio::write(stream_, asio::buffer(data, size)); }
    // Reads exactly n bytes; fewer when the stream ends or the limit passes.
    std::string read(std::size_t n, boost::system::error_code& ec, std::chrono::milliseconds limit = 10s) {
        std::string buffer(n, '\0');
        std::size_t got = 0;
        ec = boost::asio::error::timed_out;
        asio::async_read(stream_, asio::buffer(buffer), [&](const boost::system::error_code& e, std::size_t k) {
            ec = e;
            got = k;
        });
        runFor(limit);
        buffer.resize(got);
        return buffer;
    }
    std::string read(std::size_t n) {
        boost::system::error_code ec;
        return read(n, ec);
    }
    // Reads until the stream ends; ec tells how it ended.
    std::string readToEnd(boost::system::error_code& ec, std::chrono::milliseconds limit = 10s) {
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            char chunk[4096];
            std::size_t got = 0;
            ec = boost::asio::error::timed_out;
            stream_.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& e, std::size_t k) {
                ec = e;
                got = k;
            });
            runFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            all.append(chunk, got);
            if (ec) return all;
        }
    }
    ssl::stream<tcp::socket>& stream() { return stream_; }
    asio::io_context& io() { return io_; }
    unsigned short localPort() { return stream_.lowest_layer().local_endpoint().port(); }

private:
    // Runs the client's pending operation; on timeout cancels it.
    void runFor(std::chrono::milliseconds limit) {
        io_.restart();
        io_.run_for(limit < 0ms ? 0ms : limit);
        if (!io_.stopped()) {
            boost::system::error_code ignored;
            stream_.lowest_layer().cancel(ignored);
            io_.restart();
            io_.run();
        }
    }
    asio::io_context io_;
    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
};

}  // namespace kwq::testutil
