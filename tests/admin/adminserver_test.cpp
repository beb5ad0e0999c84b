// The admin server with real TLS clients: its start and stop, failures at
// start, the TLS versions, the logon window, the idle timeout, the client
// limit, peers that announce sizes they do not send, and several clients at
// once.
#include "admin/adminserver.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>

#include "adminfixture.h"
#include "platform/eventlog/eventlog.h"
#include "common/textconv.h"
#include "kwqgateway/RADUAdminService.h"
#include "server/tlsprobe.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using testutil::CapturedLogger;
using testutil::TlsProbe;

// How long a connection that must not be served is watched.
constexpr auto kNotServed = 300ms;

// The server's certificate names "localhost"; the clients connect to an
// address.
struct AnyName : apache::thrift::transport::AccessManager {
    Decision verify(const sockaddr_storage&) noexcept override { return ALLOW; }
    Decision verify(const std::string&, const char*, int) noexcept override { return ALLOW; }
    Decision verify(const sockaddr_storage&, const char*, int) noexcept override { return ALLOW; }
};

// One connection of the administration interface, as a management tool
// makes it.
class Client {
public:
    // `trusted`: the server's certificate file, trusted as it is.
    Client(std::uint16_t port, const std::filesystem::path& trusted) {
        namespace transport = apache::thrift::transport;
        auto factory = std::make_shared<transport::TSSLSocketFactory>(transport::SSLTLS);
        factory->loadTrustedCertificates(trusted.c_str());
        factory->authenticate(true);
        factory->access(std::make_shared<AnyName>());
        auto socket = factory->createSocket("127.0.0.1", port);
        socket->setRecvTimeout(10000);
        transport_ = std::make_shared<transport::TBufferedTransport>(socket);
        calls_ = std::make_unique<kwqgateway::RADUAdminServiceClient>(
            std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_));
        transport_->open();
        factory_ = factory;
    }

    kwqgateway::RADUAdminServiceClient* operator->() { return calls_.get(); }

    bool logon(const std::string& user, const std::wstring& password) {
        kwqgateway::LoginAuthInfo info;
        info.userName = user;
        info.domain = ".";
        info.password = toUtf8(password);
        return calls_->logon(info);
    }

private:
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory_;
    std::shared_ptr<apache::thrift::transport::TTransport> transport_;
    std::unique_ptr<kwqgateway::RADUAdminServiceClient> calls_;
};

// A dual-stack listener that holds a port.
struct PortHolder {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    PortHolder() {
        acceptor.open(asio::ip::tcp::v6());
        acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), 0));
        acceptor.listen();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Whether the peer closes a plain TCP connection on which nothing is sent
// within `limit`.
bool endsWithin(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

class AdminServerTest : public AdminTest {
protected:
    // The clients here write through OpenSSL too: a write to a connection
    // the server closed must fail, not end the test program.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    // A server on a free port with `limits`, started.
    std::unique_ptr<AdminServer> startServer(AdminLimits limits = {}) {
        auto server = std::make_unique<AdminServer>(context(), 0, limits);
        server->start();
        EXPECT_NE(server->listeningPort(), 0);
        return server;
    }

    std::filesystem::path pemPath() const { return installDir() / "Server.pem"; }
};

TEST_F(AdminServerTest, ServesUntilStoppedAndTheStopEndsTheClients) {
    auto server = startServer();
    const auto port = server->listeningPort();
    Client client(port, pemPath());
    EXPECT_EQ(client->getServerVersion(), 7);
    EXPECT_TRUE(client.logon("admin", kAdminPassword));
    EXPECT_EQ(client->getServerStatus(), STOPPED);

    // Each connection logs on for itself.
    Client other(port, pemPath());
    EXPECT_THROW(other->getServerStatus(), TApplicationException);
    EXPECT_EQ(client->getServerStatus(), STOPPED);

    server->stop();
    EXPECT_EQ(server->listeningPort(), 0);
    EXPECT_THROW(client->getServerVersion(), TTransportException);
    TlsProbe refused;
    EXPECT_EQ(refused.handshake("127.0.0.1", port), asio::error::connection_refused);
}

TEST_F(AdminServerTest, AStopRightAfterTheStartReturns) {
    for (int round = 0; round < 10; ++round) {
        AdminServer server(context(), 0, {});
        server.start();
        server.stop();
        EXPECT_EQ(server.listeningPort(), 0);
    }
    AdminServer neverStarted(context(), 0, {});
    neverStarted.beginServiceStop();
    neverStarted.stop();
}

TEST_F(AdminServerTest, AStopWithClientsInEveryStateReturns) {
    auto server = startServer();
    const auto port = server->listeningPort();
    Client loggedOn(port, pemPath());
    ASSERT_TRUE(loggedOn.logon("admin", kAdminPassword));
    TlsProbe idle;
    ASSERT_FALSE(idle.handshake("127.0.0.1", port));
    TlsProbe noHandshake;
    noHandshake.connect("127.0.0.1", port);

    server->stop();
    EXPECT_TRUE(idle.waitForEnd(5s));
    EXPECT_THROW(loggedOn->getServerVersion(), TTransportException);
}

TEST_F(AdminServerTest, ABusyPortLeavesTheServerOffAndTheStopReturns) {
    CapturedLogger log("AdminIF");
    PortHolder holder;
    AdminServer server(context(), holder.port(), {});
    // The foreground run shows events on its terminal.
    platform::setEventConsoleEcho(true);
    ::testing::internal::CaptureStderr();
    server.start();
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    platform::setEventConsoleEcho(false);
    EXPECT_EQ(server.listeningPort(), 0);
    EXPECT_TRUE(log->contains("The admin server could not start: Could not bind")) << ::testing::PrintToString(log->lines());
    // Nothing else would tell the administrator why the management tool
    // cannot connect: the event log and the terminal name port and reason.
    const std::string expected = "The admin port " + std::to_string(holder.port()) + " could not be opened: Could not bind";
    const std::string events = readFile(eventLog());
    EXPECT_NE(events.find(" WARNING 2 1000 "), std::string::npos) << events;
    EXPECT_NE(events.find(expected), std::string::npos) << events;
    EXPECT_NE(terminal.find(expected), std::string::npos) << terminal;
    server.stop();
}

TEST_F(AdminServerTest, ACertificateThatDoesNotLoadLeavesTheServerOff) {
    // An encrypted key fails to load without a prompt on the terminal.
    std::string encrypted;
    {
        FILE* in = std::fopen(pemPath().c_str(), "r");
        ASSERT_NE(in, nullptr);
        X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
        std::rewind(in);
        EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        ASSERT_NE(certificate, nullptr);
        ASSERT_NE(key, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, certificate);
        char passphrase[] = "secret";
        PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, passphrase);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out, &data);
        encrypted.assign(data, static_cast<std::size_t>(length));
        BIO_free(out);
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
    struct Case {
        const char* what;
        std::string file;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no certificate", "", "SSL_CTX_use_certificate_chain_file"},
        {"encrypted key", encrypted, "SSL_CTX_use_PrivateKey_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(pemPath(), c.file);
        CapturedLogger log("AdminIF");
        AdminServer server(context(), 0, {});
        server.start();
        EXPECT_EQ(server.listeningPort(), 0);
        EXPECT_TRUE(log->contains(std::string("The admin server could not start: ") + c.logged))
            << ::testing::PrintToString(log->lines());
        const std::string events = readFile(eventLog());
        EXPECT_NE(events.find(std::string("The admin port 0 could not be opened: ") + c.logged), std::string::npos)
            << events;
        server.stop();
    }
}

TEST_F(AdminServerTest, SpeaksTls12And13OnlyWithTheLegacySwitchesAndABadCipherListLogged) {
    CapturedLogger log("AdminIF");
    TlsSettings tls = context().getTlsSettings();
    tls.enableTLSv1 = true;
    tls.enableTLSv1_1 = true;
    tls.cipher = L"NO-SUCH-CIPHER";
    context().setTlsSettings(tls);
    auto server = startServer();
    const auto port = server->listeningPort();
    EXPECT_TRUE(log->contains("server.enableTLSv1 and server.enableTLSv1_1 are ignored"));
    EXPECT_TRUE(log->contains("The cipher list \"NO-SUCH-CIPHER\" is not usable"));

    struct Case {
        int version;
        const char* name;
        bool accepted;
    };
    for (const auto& c : {Case{TLS1_VERSION, "TLSv1", false}, Case{TLS1_1_VERSION, "TLSv1.1", false},
                          Case{TLS1_2_VERSION, "TLSv1.2", true}, Case{TLS1_3_VERSION, "TLSv1.3", true}}) {
        TlsProbe probe(c.version, c.version);
        const auto ec = probe.handshake("127.0.0.1", port);
        EXPECT_EQ(!ec, c.accepted) << c.name << ": " << ec.message();
        if (!ec) {
            EXPECT_EQ(probe.version(), c.name);
        }
    }
    TlsProbe overIpv6;
    EXPECT_FALSE(overIpv6.handshake("::1", port)) << "the wildcard address takes IPv6 as well";
}

TEST_F(AdminServerTest, AConnectionWithoutLogonIsClosedWhenItsWindowEnds) {
    AdminLimits limits;
    limits.logonWindow = 2s;
    auto server = startServer(limits);
    const auto port = server->listeningPort();

    Client loggedOn(port, pemPath());
    ASSERT_TRUE(loggedOn.logon("admin", kAdminPassword));
    TlsProbe silent;
    ASSERT_FALSE(silent.handshake("127.0.0.1", port));
    asio::io_context io;
    asio::ip::tcp::socket noHandshake(io);
    noHandshake.connect({asio::ip::make_address("127.0.0.1"), port});

    Client busy(port, pemPath());
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < end) {
        try {
            EXPECT_EQ(busy->getServerVersion(), 7);
        } catch (const TTransportException&) {
            closed = true;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(closed) << "calling the version keeps no connection open without a logon";
    EXPECT_TRUE(silent.waitForEnd(5s));
    EXPECT_TRUE(endsWithin(noHandshake, 5s)) << "a handshake that never came ends too";

    // The logged-on connection outlives the window; a failed logon after it
    // closes the connection as well.
    EXPECT_EQ(loggedOn->getServerStatus(), STOPPED);
    EXPECT_FALSE(loggedOn.logon("admin", L"wrong"));
    EXPECT_THROW(loggedOn->getServerVersion(), TTransportException);
}

TEST_F(AdminServerTest, ALoggedOnConnectionIsClosedAfterItsIdleTimeout) {
    AdminLimits limits;
    limits.idleTimeout = 1s;
    auto server = startServer(limits);
    Client client(server->listeningPort(), pemPath());
    ASSERT_TRUE(client.logon("admin", kAdminPassword));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client->getServerStatus(), STOPPED) << "a call within the timeout";
    std::this_thread::sleep_for(3s);
    EXPECT_THROW(client->getServerStatus(), TTransportException);
}

// Connections without a logon never keep a newcomer waiting: when their
// places are taken, the one that has waited longest gives way at once.
TEST_F(AdminServerTest, ANewcomerTakesThePlaceOfTheConnectionThatWaitedLongestWithoutALogon) {
    AdminLimits limits;
    limits.maxClients = 1;
    limits.maxWaiting = 2;
    auto server = startServer(limits);
    const auto port = server->listeningPort();
    Client loggedOn(port, pemPath());
    ASSERT_TRUE(loggedOn.logon("admin", kAdminPassword));
    TlsProbe first;
    ASSERT_FALSE(first.handshake("127.0.0.1", port));
    TlsProbe second;
    ASSERT_FALSE(second.handshake("127.0.0.1", port));

    Client newcomer(port, pemPath());
    EXPECT_TRUE(first.waitForEnd(5s)) << "the oldest silent connection gave way";
    ASSERT_TRUE(newcomer.logon("admin", kAdminPassword)) << "the newcomer was served at once";
    EXPECT_FALSE(second.waitForEnd(kNotServed)) << "a younger one keeps its place";
    // Logged on, the newcomer no longer takes a waiting place: one more
    // silent peer fits without pushing anybody out.
    TlsProbe third;
    ASSERT_FALSE(third.handshake("127.0.0.1", port));
    EXPECT_FALSE(second.waitForEnd(kNotServed));
    EXPECT_EQ(loggedOn->getServerStatus(), STOPPED) << "logged-on connections are never pushed out";
    EXPECT_EQ(newcomer->getServerStatus(), STOPPED);
}

TEST_F(AdminServerTest, SizesAPeerAnnouncesBeyondTheLimitsEndOnlyItsConnection) {
    CapturedLogger log("AdminIF");
    auto server = startServer();
    const auto port = server->listeningPort();
    auto header = [](const std::string& name) {
        std::string m = {'\x80', '\x01', '\x00', '\x01', 0, 0, 0, static_cast<char>(name.size())};
        return m + name + std::string{0, 0, 0, 1};
    };
    struct Case {
        const char* what;
        std::string call;
        const char* logged;
    };
    const std::vector<Case> cases = {
        // logon: field 1 struct, its field 2 a string of 2 GB.
        {"string", header("logon") + std::string{12, 0, 1, 11, 0, 2, '\x7f', '\xff', '\xff', '\xf0'},
         "Exceeded size limit"},
        // setServerPolicy: field 1 struct, its field 1 a list of 2^31-1 structs.
        {"list", header("setServerPolicy") + std::string{12, 0, 1, 15, 0, 1, 12, '\x7f', '\xff', '\xff', '\xff'},
         "Exceeded size limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsProbe peer;
        ASSERT_FALSE(peer.handshake("127.0.0.1", port));
        asio::write(peer.stream(), asio::buffer(c.call));
        EXPECT_TRUE(peer.waitForEnd(5s));
        EXPECT_TRUE(log->waitFor(c.logged)) << ::testing::PrintToString(log->lines());
        Client next(port, pemPath());
        EXPECT_EQ(next->getServerVersion(), 7);
    }
}

TEST_F(AdminServerTest, ClientsAreServedAtTheSameTime) {
    auto server = startServer();
    const auto port = server->listeningPort();
    // One client that holds its connection without a call does not hold up
    // the others.
    TlsProbe holding;
    ASSERT_FALSE(holding.handshake("127.0.0.1", port));
    std::atomic<int> answered{0};
    const auto pem = pemPath();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Client client(port, pem);
            if (!client.logon("admin", kAdminPassword)) return;
            for (int i = 0; i < 25; ++i) {
                kwqgateway::ServerStatistic statistic;
                client->getServerStatistic(statistic);
                if (client->getServerStatus() == STOPPED) ++answered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 100);
}

TEST_F(AdminServerTest, AfterTheServiceStopBeganServerControlIsRefused) {
    auto server = startServer();
    Client client(server->listeningPort(), pemPath());
    ASSERT_TRUE(client.logon("admin", kAdminPassword));
    EXPECT_EQ(client->startServer(0), LISTENING);
    server->beginServiceStop();
    try {
        client->stopServer();
        ADD_FAILURE() << "stopServer answered";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
        EXPECT_STREQ(e.what(), "The gateway service is stopping.");
    }
    EXPECT_EQ(client->getServerStatus(), LISTENING);
}

TEST(AdminPort, Is9090UnlessTheTestHookMovesIt) {
    struct Case {
        const char* value;
        std::uint16_t port;
    };
    for (const auto& c : {Case{nullptr, 9090}, Case{"12345", 12345}, Case{"1", 1}, Case{"65535", 65535},
                          Case{"0", 9090}, Case{"65536", 9090}, Case{"-1", 9090}, Case{"80x", 9090},
                          Case{"", 9090}}) {
        testutil::ScopedEnv env("KWQ_ADMIN_PORT", c.value);
        EXPECT_EQ(adminPort(), c.port) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
}  // namespace kwq::testing
