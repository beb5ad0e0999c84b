// The log lines of a connection, captured from the "HttpsCon" logger.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "connection/httpsconnection.h"
#include "connection/tlstestutil.h"
#include "testutil/eventually.h"
#include "testutil/logcapture.h"

namespace kwq {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

class ConnectionLog : public ::testing::Test {
protected:
    void TearDown() override { server_.stop(); }
    HttpsConnection::Pointer accept(TlsClient& client, bool handshake,
                                    std::function<void(HttpsConnection&)> onRequest = nullptr) {
        auto accepted = server_.acceptOne([onRequest](const HttpsConnection::Pointer& c) {
            HttpsConnection* raw = c.get();
            if (onRequest) c->requestReceived.connect([raw, onRequest] { onRequest(*raw); });
        });
        client.connect("127.0.0.1", server_.port(), handshake);
        return accepted.get();
    }

    CapturedLogger capture_{"HttpsCon"};
    TestServer server_;
};

TEST_F(ConnectionLog, Texts) {
    const int kTrace = log4cplus::TRACE_LOG_LEVEL, kError = log4cplus::ERROR_LOG_LEVEL;
    {
        TlsClient client;  // speaks plain HTTP: the handshake fails
        auto connection = accept(client, false);
        asio::write(client.stream().next_layer(), asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        EXPECT_TRUE(capture_->waitForStart(kError, "handle_handshake error. Error was : "));
    }
    {
        TlsClient client;
        auto connection = accept(client, true);
        client.write("\r\n\r\n");
        EXPECT_TRUE(capture_->waitForStart(kError, "Invalid (empty) HTTP request"));
        // Not answered: the next block's answer is the first.
        client.write("RPC_IN_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\n\r\n");
        const std::string unauthorized =
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
            "WWW-Authenticate: NTLM\r\nWWW-Authenticate: Negotiate\r\n\r\nAccess Denied";
        EXPECT_EQ(client.read(unauthorized.size()), unauthorized);
        client.stream().lowest_layer().close();  // the peer goes while a block is read
        EXPECT_TRUE(capture_->waitForStart(kTrace, "Connection closed gracefully."));
    }
    {
        TlsClient client;
        std::promise<void> closedSeen;
        std::once_flag once;
        auto connection = accept(client, true, [&](HttpsConnection& c) {
            c.closed.connect([&] { std::call_once(once, [&] { closedSeen.set_value(); }); });
            c.readPduHeader();
        });
        client.write("RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\nAuthorization: NTLM x\r\n\r\n");
        const std::uint8_t shortPdu[16] = {5, 0, 0, 3, 0x10, 0, 0, 0, 15, 0};
        client.write(shortPdu, sizeof shortPdu);
        EXPECT_TRUE(capture_->waitForStart(kError, "PDU with frag_length 15 received. Closing connection."));
        // The line comes before the close; write only once the connection has ended.
        ASSERT_EQ(closedSeen.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(connection->write("late"), 0u);
        EXPECT_TRUE(capture_->waitForStart(kError, "Exception while writing. Exception was : "));
        sockaddr* address = nullptr;
        std::int32_t length = 0;
        EXPECT_FALSE(connection->getSockAddr_in(&address, &length));
        EXPECT_TRUE(capture_->waitForStart(kError, "Exception in getSockAddr_in caught. Exception was: "));
    }
}

// The gateway's own close of a connection whose TLS handshake waits (a
// place given up, a deadline, the stop) is no error of the handshake.
TEST_F(ConnectionLog, TheGatewaysOwnCloseDuringTheHandshakeIsNoError) {
    TlsClient client;
    auto connection = accept(client, false);  // the client sends nothing
    connection->abort();
    EXPECT_TRUE(capture_->waitForStart(log4cplus::TRACE_LOG_LEVEL, "Connection closed gracefully."));
    for (const auto& line : capture_->levelledLines()) EXPECT_EQ(line.rfind("ERROR ", 0), std::string::npos) << line;
}

// The gateway closes a connection (its place given to another, the stop)
// while the client's last handshake bytes arrive: the handshake completes
// on the socket the gateway closed, and that is its own close, no error.
TEST_F(ConnectionLog, TheGatewaysOwnCloseAsTheHandshakeCompletesIsNoError) {
    // Without tickets the client's Finished ends the server's handshake: no
    // byte is written after it.
    SSL_CTX_set_num_tickets(server_.context().native_handle(), 0);
    // A second thread runs the reactor while the connection's strand is held.
    std::thread second([this] { server_.io().run(); });
    auto accepted = server_.acceptOne([](const HttpsConnection::Pointer&) {});
    asio::io_context io;
    tcp::socket raw(io);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port()));
    const timeval limit{10, 0};
    setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto connection = accepted.get();
    ASSERT_TRUE(connection);

    // The client's handshake over memory buffers, its last flight held.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(ctx.get()), SSL_free);
    BIO* const in = BIO_new(BIO_s_mem());
    BIO* const out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls.get(), in, out);
    SSL_set_connect_state(tls.get());
    std::string finished;
    for (int round = 0; round < 10 && finished.empty(); ++round) {
        const int done = SSL_do_handshake(tls.get());
        std::string bytes(BIO_ctrl_pending(out), '\0');
        BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        if (done == 1) {
            finished = bytes;
            break;
        }
        ASSERT_EQ(SSL_get_error(tls.get(), done), SSL_ERROR_WANT_READ);
        if (!bytes.empty()) asio::write(raw, asio::buffer(bytes));
        char chunk[16384];
        const std::size_t n = raw.read_some(asio::buffer(chunk));
        BIO_write(in, chunk, static_cast<int>(n));
    }
    ASSERT_FALSE(finished.empty());

    // The strand is held; the close waits behind it, the Finished is read
    // meanwhile, and its handshake step comes after the close.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    connection->afterWritten(0, [&holding, released](bool) {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    connection->close();
    asio::write(raw, asio::buffer(finished));
    std::this_thread::sleep_for(300ms);
    release.set_value();

    EXPECT_TRUE(capture_->waitForStart(log4cplus::TRACE_LOG_LEVEL, "Connection closed gracefully."));
    server_.stop();
    second.join();
    for (const auto& line : capture_->levelledLines()) EXPECT_EQ(line.rfind("ERROR ", 0), std::string::npos) << line;
}

// Connections that have not authenticated are one peer: a line each of them
// writes once is written the first time, then once a second with the count
// of the others, whatever their number; one that authenticated is its
// account's.
TEST_F(ConnectionLog, ConnectionsWithoutCredentialsShareOneRate) {
    const auto garbage = [&] {
        TlsClient client;  // plain HTTP: the handshake fails
        auto connection = accept(client, false);
        asio::write(client.stream().next_layer(), asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        boost::system::error_code ec;
        client.readToEnd(ec);
    };
    constexpr int kConnections = 20;
    for (int i = 0; i < kConnections; ++i) garbage();
    const std::string text = "handle_handshake error. Error was : ";
    EXPECT_TRUE(capture_->waitForStart(log4cplus::ERROR_LOG_LEVEL, text));
    EXPECT_EQ(capture_->countStartingWith(text), 1u) << "connection after connection";
    // Once a second has passed the count is written, as the last line.
    std::this_thread::sleep_for(1100ms);
    PeerLogThrottles::flushDue();
    std::vector<std::string> kind;
    for (const auto& line : capture_->lines())
        if (line.rfind(text, 0) == 0) kind.push_back(line);
    ASSERT_EQ(kind.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(kind.back(), m, std::regex(R"(\((\d+) more since the last such line\)$)")))
        << kind.back();
    EXPECT_EQ(std::stoi(m[1]), kConnections - 1);
}

// A handshake that fails for another reason during a flood of one failure
// has its line at once, not a count in the flood's line.
TEST_F(ConnectionLog, AnotherFailureDuringAFloodHasItsOwnLine) {
    const auto fails = [&](const std::string& bytes) {
        TlsClient client;
        auto connection = accept(client, false);
        asio::write(client.stream().next_layer(), asio::buffer(bytes));
        boost::system::error_code ec;
        client.readToEnd(ec);
    };
    const std::string text = "handle_handshake error. Error was : ";
    for (int i = 0; i < 10; ++i) fails("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(capture_->waitForStart(log4cplus::ERROR_LOG_LEVEL, text));
    const auto kind = [&] {
        std::vector<std::string> lines;
        for (const auto& line : capture_->lines())
            if (line.rfind(text, 0) == 0) lines.push_back(line);
        return lines;
    };
    const std::string flood = kind().back();
    // A handshake record that carries a ServerHello from the client.
    fails(std::string("\x16\x03\x01\x00\x08\x02\x00\x00\x04\x03\x03\x00\x00", 13));
    EXPECT_TRUE(eventually([&] { return capture_->countStartingWith(text) == 2; }));
    const auto lines = kind();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines.back(), flood);
    EXPECT_EQ(lines.back().find(" more "), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace kwq
