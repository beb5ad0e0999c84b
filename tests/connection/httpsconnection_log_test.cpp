// The log lines of a connection, captured from the "HttpsCon" logger.
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include "common/log.h"
#include "connection/httpsconnection.h"
#include "connection/tlstestutil.h"

namespace kwq {
namespace {

using namespace testutil;

class CaptureAppender : public log4cplus::Appender {
public:
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}
    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Waits for a line at that level that begins with `prefix`.
    bool waitFor(int level, const std::string& prefix, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& [l, text] : lines())
                if (l == level && text.rfind(prefix, 0) == 0) return true;
            std::this_thread::sleep_for(5ms);
        }
        for (const auto& [l, text] : lines()) ADD_FAILURE() << "captured " << l << ": " << text;
        return false;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(event.getLogLevel(), event.getMessage());
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

class ConnectionLog : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        logger_.addAppender(log4cplus::SharedAppenderPtr(capture_));
    }
    void TearDown() override {
        server_.stop();
        logger_.removeAppender(log4cplus::SharedAppenderPtr(capture_));
        logger_.setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
    }
    HttpsConnection::Pointer accept(TlsClient& client, bool handshake,
                                    std::function<void(HttpsConnection&)> onRequest = nullptr) {
        auto accepted = server_.acceptOne([onRequest](const HttpsConnection::Pointer& c) {
            HttpsConnection* raw = c.get();
            if (onRequest) c->requestReceived.connect([raw, onRequest] { onRequest(*raw); });
        });
        client.connect("127.0.0.1", server_.port(), handshake);
        return accepted.get();
    }

    log4cplus::Logger logger_ = getLogger("HttpsCon");
    CaptureAppender* capture_ = new CaptureAppender;  // owned by the logger's shared pointer
    TestServer server_;
};

TEST_F(ConnectionLog, Texts) {
    const int kTrace = log4cplus::TRACE_LOG_LEVEL, kError = log4cplus::ERROR_LOG_LEVEL;
    {
        TlsClient client;  // speaks plain HTTP: the handshake fails
        auto connection = accept(client, false);
        asio::write(client.stream().next_layer(), asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        EXPECT_TRUE(capture_->waitFor(kError, "handle_handshake error. Error was : "));
    }
    {
        TlsClient client;
        auto connection = accept(client, true);
        client.write("\r\n\r\n");
        EXPECT_TRUE(capture_->waitFor(kError, "Invalid (empty) HTTP request"));
        const std::string unauthorized =
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
            "WWW-Authenticate: NTLM\r\nWWW-Authenticate: Negotiate\r\n\r\nAccess Denied";
        EXPECT_EQ(client.read(unauthorized.size()), unauthorized);
        client.stream().lowest_layer().close();  // the peer goes while a block is read
        EXPECT_TRUE(capture_->waitFor(kTrace, "Connection closed gracefully."));
    }
    {
        TlsClient client;
        auto connection = accept(client, true, [](HttpsConnection& c) { c.readPduHeader(); });
        client.write("RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\nAuthorization: NTLM x\r\n\r\n");
        const std::uint8_t shortPdu[16] = {5, 0, 0, 3, 0x10, 0, 0, 0, 15, 0};
        client.write(shortPdu, sizeof shortPdu);
        EXPECT_TRUE(capture_->waitFor(kError, "PDU with frag_length 15 received. Closing connection."));
        EXPECT_EQ(connection->write("late"), 0u);
        EXPECT_TRUE(capture_->waitFor(kError, "Exception while writing. Exception was : "));
        sockaddr* address = nullptr;
        std::int32_t length = 0;
        EXPECT_FALSE(connection->getSockAddr_in(&address, &length));
        EXPECT_TRUE(capture_->waitFor(kError, "Exception in getSockAddr_in caught. Exception was: "));
    }
}

}  // namespace
}  // namespace kwq
