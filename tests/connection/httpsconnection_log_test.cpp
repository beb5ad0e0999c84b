// The log lines of a connection, captured from the "HttpsCon" logger.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "connection/httpsconnection.h"
#include "connection/tlstestutil.h"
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

}  // namespace
}  // namespace kwq
