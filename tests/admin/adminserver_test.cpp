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

#include <algorithm>
#include <atomic>
#include <optional>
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
#include "admin/adminprotocol.h"
#include "admin/textforms.h"
#include "common/filelock.h"
#include "platform/eventlog/eventlog.h"
#include "common/textconv.h"
#include "kwqgateway/RADUAdminService.h"
#include "server/tlsprobe.h"
#include "testutil/eventually.h"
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
    limits.maxClients = 2;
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
    EXPECT_EQ(loggedOn->getServerStatus(), STOPPED) << "silent peers never push a logged-on connection out";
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
         "a message of \"logon\" larger than the 16384 bytes a call may take"},
        // logon: field 1 struct, an unknown field 2 a list of 2^31-1 structs.
        {"list", header("logon") + std::string{12, 0, 1, 15, 0, 2, 12, '\x7f', '\xff', '\xff', '\xff'},
         "a message of \"logon\" larger than the 16384 bytes a call may take"},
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

// Reads whatever the server still sends until it ends the connection;
// true when it did within `limit`.
bool readsToEnd(TlsProbe& peer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (peer.waitForEnd(std::max(left, std::chrono::milliseconds(1)))) return true;
    }
    return false;
}

std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::string callHeader(const std::string& name) { return be32(0x80010001) + be32(name.size()) + name + be32(1); }

// The bytes the server has on its heap now; nullopt without a sanitizer's
// allocator to ask.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::optional<std::size_t> heapInUse() {
    if (!__sanitizer_get_current_allocated_bytes) return std::nullopt;
    return __sanitizer_get_current_allocated_bytes();
}

// Before its logon a connection is read no further than a call's name: any
// call but logon and getServerVersion is refused and ends the connection.
TEST_F(AdminServerTest, BeforeTheLogonAnyCallButLogonAndTheVersionEndsTheConnectionUnread) {
    CapturedLogger log("AdminIF");
    auto server = startServer();
    const auto port = server->listeningPort();
    struct Case {
        const char* name;
        std::string arguments;
    };
    const std::vector<Case> cases = {
        {"getServerStatistic", std::string{0}},
        {"noSuchMethod", std::string{0}},
        // setServerPolicy with the header of a list of 65536 policies, never sent.
        {"setServerPolicy", std::string{12, 0, 1, 15, 0, 1, 12, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Peers without a logon write such a line once a second together:
        // each case is looked at as the first.
        PeerLogThrottles::forget();
        TlsProbe peer;
        ASSERT_FALSE(peer.handshake("127.0.0.1", port));
        asio::write(peer.stream(), asio::buffer(callHeader("getServerVersion") + std::string{0}));
        asio::write(peer.stream(), asio::buffer(callHeader(c.name) + c.arguments));
        EXPECT_TRUE(readsToEnd(peer, 5s)) << "the connection ends after the refusal";
        EXPECT_TRUE(log->waitFor(std::string("a call of \"") + c.name + "\" before the administrator logon"))
            << ::testing::PrintToString(log->lines());
    }
    // A management tool is told why.
    Client client(port, pemPath());
    EXPECT_EQ(client->getServerVersion(), 7);
    try {
        client->getServerStatus();
        ADD_FAILURE() << "answered before the logon";
    } catch (const TApplicationException& e) {
        EXPECT_STREQ(e.what(), "Administrator logon required.");
    }
    EXPECT_THROW(client->getServerVersion(), TTransportException);
}

TEST_F(AdminServerTest, AMessageOverItsBoundEndsTheConnectionWithALogLine) {
    CapturedLogger log("AdminIF");
    AdminLimits limits;
    limits.callMessageBound = 512 * 1024;
    auto server = startServer(limits);
    const auto port = server->listeningPort();

    // Before the logon: a logon whose password does not fit in its bound.
    Client stranger(port, pemPath());
    EXPECT_THROW(stranger.logon("admin", std::wstring(kAdminLogonMessageBound, L'p')), TTransportException);
    EXPECT_TRUE(log->waitFor("a message of \"logon\" larger than the 16384 bytes a call may take before the "
                             "administrator logon"))
        << ::testing::PrintToString(log->lines());

    // After it: a call over the call bound; one within it is served.
    Client admin(port, pemPath());
    ASSERT_TRUE(admin.logon("admin", kAdminPassword));
    kwqgateway::MessageConfig config;
    admin->getMessageConfig(config);
    // 53 KB on the wire, with its wide form and passing copies 253 KB.
    config.consentMessage = toBase64Utf16(std::wstring(20000, L'c'));
    admin->setMessageConfig(config);
    // 267 KB on the wire, 1.3 MB with them.
    config.consentMessage = toBase64Utf16(std::wstring(100000, L'c'));
    EXPECT_THROW(admin->setMessageConfig(config), TTransportException);
    EXPECT_TRUE(log->waitFor("a message of \"setMessageConfig\" larger than the 524288 bytes a call may take "
                             "after the administrator logon"))
        << ::testing::PrintToString(log->lines());
    EXPECT_EQ(context().getConsentSettings().message, std::wstring(20000, L'c')) << "the call over it changed nothing";
    Client next(port, pemPath());
    EXPECT_TRUE(next.logon("admin", kAdminPassword));
}

// Peers that never log on send large calls: what the server holds for them
// stays within the logon bound of each, while an administrator logs on.
TEST_F(AdminServerTest, StrangersHoldNoMemoryWhileAnAdministratorLogsOn) {
    if (!heapInUse()) GTEST_SKIP() << "no sanitizer allocator to count the heap";
    auto server = startServer();
    const auto port = server->listeningPort();
    Client admin(port, pemPath());
    EXPECT_EQ(admin->getServerVersion(), 7);

    constexpr int kPeers = 8;
    const std::vector<std::string> calls = {
        // 65536 policies announced, then nothing.
        callHeader("setServerPolicy") + std::string{12, 0, 1, 15, 0, 1, 12, 0, 1, 0, 0},
        // One policy with 65536 group names announced.
        callHeader("setServerPolicy") + std::string{12, 0, 1, 15, 0, 1, 12, 0, 0, 0, 1, 15, 0, 6, 11, 0, 1, 0, 0},
        // A logon whose password announces a megabyte.
        callHeader("logon") + std::string{12, 0, 1, 11, 0, 4, 0, 0x10, 0, 0},
        // A logon whose password announces what fits, then stops.
        callHeader("logon") + std::string{12, 0, 1, 11, 0, 4, 0, 0, 0x0f, 0},
    };
    std::vector<std::unique_ptr<TlsProbe>> peers;
    for (int i = 0; i < kPeers * static_cast<int>(calls.size()); ++i) {
        peers.push_back(std::make_unique<TlsProbe>());
        ASSERT_FALSE(peers.back()->handshake("127.0.0.1", port));
    }
    const std::size_t before = *heapInUse();
    for (std::size_t i = 0; i < peers.size(); ++i) asio::write(peers[i]->stream(), asio::buffer(calls[i % calls.size()]));
    std::this_thread::sleep_for(500ms);
    const std::size_t during = *heapInUse();
    // Every peer at most its logon bound, and a little for the log lines.
    const std::size_t allowed = peers.size() * kAdminLogonMessageBound + 256 * 1024;
    EXPECT_LE(during, before + allowed) << "the heap grew by " << (during - before) << " bytes for " << peers.size()
                                        << " peers that never logged on";
    ASSERT_TRUE(admin.logon("admin", kAdminPassword));
    EXPECT_EQ(admin->getServerStatus(), STOPPED);
    // The peers that announced more than the bound were closed at once.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i % calls.size() == 3) continue;
        EXPECT_TRUE(readsToEnd(*peers[i], 5s)) << "peer " << i;
    }
}

// A logon when every logged-on place is taken: the connection idle longest
// gives way, so an administrator always gets in.
TEST_F(AdminServerTest, ANewLogonTakesThePlaceOfTheLoggedOnConnectionIdleLongest) {
    CapturedLogger log("AdminIF");
    AdminLimits limits;
    limits.maxClients = 2;
    limits.maxWaiting = 2;
    auto server = startServer(limits);
    const auto port = server->listeningPort();
    Client first(port, pemPath());
    ASSERT_TRUE(first.logon("admin", kAdminPassword));
    Client second(port, pemPath());
    ASSERT_TRUE(second.logon("admin", kAdminPassword));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(first->getServerStatus(), STOPPED) << "the first is now the more recently active";

    Client third(port, pemPath());
    ASSERT_TRUE(third.logon("admin", kAdminPassword));
    EXPECT_THROW(second->getServerStatus(), TTransportException) << "the one idle longest gave way";
    EXPECT_TRUE(log->waitFor("its logged-on place is wanted by a new administrator logon"))
        << ::testing::PrintToString(log->lines());
    EXPECT_EQ(first->getServerStatus(), STOPPED);
    EXPECT_EQ(third->getServerStatus(), STOPPED);

    // Many more logons than places, each left open as a careless tool
    // leaves it, and the connections that never logged on besides: every
    // logon gets in, the places stay bounded, and one more administrator
    // logs on at the end.
    std::vector<std::unique_ptr<Client>> careless;
    for (int i = 0; i < 3 * (limits.maxClients + limits.maxWaiting + 1); ++i) {
        careless.push_back(std::make_unique<Client>(port, pemPath()));
        ASSERT_TRUE(careless.back()->logon("admin", kAdminPassword)) << "logon " << i;
    }
    TlsProbe silent;
    ASSERT_FALSE(silent.handshake("127.0.0.1", port));
    Client last(port, pemPath());
    ASSERT_TRUE(last.logon("admin", kAdminPassword));
    EXPECT_EQ(last->getServerStatus(), STOPPED);
    int served = 0;
    for (auto& client : careless) {
        try {
            (*client)->getServerVersion();
            ++served;
        } catch (const TTransportException&) {
        }
    }
    EXPECT_LE(served, limits.maxClients - 1) << "the logged-on connections hold their places only";
}

// A change whose settings are applied while a new logon wants the place of
// its connection: the seam is the configuration file's lock, which the test
// holds, so that setMessageConfig waits in its save with its settings
// applied while every logged-on place is in a call.
class EvictionTest : public AdminServerTest {
protected:
    // A server with `places` logged-on places and two waiting ones.
    std::unique_ptr<AdminServer> startWithPlaces(int places) {
        AdminLimits limits;
        limits.maxClients = places;
        limits.maxWaiting = 2;
        return startServer(limits);
    }

    static kwqgateway::MessageConfig prepared() {
        kwqgateway::MessageConfig config;
        config.consentForced = true;
        config.consentMessage = toBase64Utf16(L"prepared");
        config.serviceMessage = toBase64Utf16(L"Maintenance");
        config.serviceMessageStartString = "2030-Mar-17 18:00:00";
        config.serviceMessageEndString = "2030-Mar-17 20:00:00";
        return config;
    }

    // `client`'s setMessageConfig on a thread of its own while the file's
    // lock is held: constructed once its settings are applied; finish()
    // releases the lock and gives the call's outcome.
    class HeldCall {
    public:
        HeldCall(EvictionTest& test, Client& client) : seam_(fileLock(test.context().getConfigPath())) {
            call_ = std::thread([this, &client] {
                try {
                    client->setMessageConfig(prepared());
                    outcome_ = "answered";
                } catch (const std::exception& e) {
                    outcome_ = std::string("failed: ") + e.what();
                }
            });
            EXPECT_TRUE(testutil::eventually(
                [&test] { return test.context().getConsentSettings().message == L"prepared"; }));
        }
        ~HeldCall() { finish(); }
        std::string finish() {
            if (seam_.owns_lock()) seam_.unlock();
            if (call_.joinable()) call_.join();
            return outcome_;
        }

    private:
        std::unique_lock<std::mutex> seam_;
        std::thread call_;
        std::string outcome_;
    };
};

TEST_F(EvictionTest, ACallWhoseChangeIsAppliedIsAnsweredBeforeItsConnectionGivesWay) {
    CapturedLogger log("AdminIF");
    auto server = startWithPlaces(1);
    const auto port = server->listeningPort();
    Client first(port, pemPath());
    ASSERT_TRUE(first.logon("admin", kAdminPassword));
    HeldCall call(*this, first);
    // The newcomer gets in at once, without waiting for the call.
    Client second(port, pemPath());
    ASSERT_TRUE(second.logon("admin", kAdminPassword));
    EXPECT_TRUE(log->waitFor("its logged-on place is wanted by a new administrator logon"))
        << ::testing::PrintToString(log->lines());
    EXPECT_EQ(call.finish(), "answered") << "the change was applied: its answer is due";
    kwqgateway::MessageConfig read;
    second->getMessageConfig(read);
    EXPECT_EQ(read, prepared());
    // Then the connection gave way.
    EXPECT_THROW(first->getServerVersion(), TTransportException);
    EXPECT_EQ(second->getServerVersion(), 7);
}

// When every logged-on place is in a call, a connection whose call is still
// being read gives way before one whose change is being applied; its call
// is never run.
TEST_F(EvictionTest, AConnectionStillReadingItsCallGivesWayBeforeOneThatApplies) {
    auto server = startWithPlaces(2);
    const auto port = server->listeningPort();
    Client first(port, pemPath());
    ASSERT_TRUE(first.logon("admin", kAdminPassword));
    HeldCall call(*this, first);

    // A tool that logs on and sends half of a setMessageConfig.
    TlsProbe reading;
    ASSERT_FALSE(reading.handshake("127.0.0.1", port));
    const std::string user = "admin", password = toUtf8(kAdminPassword);
    const std::string logon = callHeader("logon") + std::string{12, 0, 1, 11, 0, 2} + be32(user.size()) + user +
                              std::string{11, 0, 3} + be32(1) + "." + std::string{11, 0, 4} +
                              be32(password.size()) + password + std::string{0, 0};
    asio::write(reading.stream(), asio::buffer(logon));
    std::string reply(22, '\0');  // the header, and success true
    asio::read(reading.stream(), asio::buffer(reply));
    ASSERT_EQ(reply.substr(17), std::string("\x02\x00\x00\x01\x00", 5)) << "logged on";
    asio::write(reading.stream(), asio::buffer(callHeader("setMessageConfig") + std::string{12, 0, 1, 2, 0, 1}));

    Client newcomer(port, pemPath());
    ASSERT_TRUE(newcomer.logon("admin", kAdminPassword));
    EXPECT_TRUE(readsToEnd(reading, 5s)) << "the connection reading its call gave way";
    EXPECT_EQ(call.finish(), "answered");
    EXPECT_EQ(first->getServerVersion(), 7) << "the connection that applied its change keeps its place";
    EXPECT_EQ(newcomer->getServerVersion(), 7);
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
