/*
 * Tests the HTTPS listener: one dual-stack socket, TLS version switches and the OpenSSL option
 * bits they yield, start failures from a busy port or unusable certificate files, restarting on a
 * port a closed connection still holds, pausing and resuming accepts, keeping one connection's
 * exception to itself, and retrying and rate-limited logging when descriptors run out.
 * ListenerTest runs the server's io_context on a thread of its own, records each accepted
 * connection under a mutex and signals a condition variable, so tests wait with waitAccepted. Work
 * that must run on that thread goes through onServerThread. start and shutDown come in pairs, and
 * start restarts the io_context, so one fixture can run several servers one after another.
 */
#include "server/httpsserver.h"

#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "common/certificatetools.h"
#include "server/tlsprobe.h"
#include "testutil/iothread.h"
#include "testutil/logcapture.h"
#include "testutil/tempdir.h"

namespace kwq {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testutil::CapturedLogger;
using testutil::TempDir;
using testutil::TlsProbe;

// How long a connection that must not be served is watched.
constexpr auto kNotServed = 300ms;

// A self-signed "Server.pem" (and "Server.crt") in `dir`; the directory text.
std::string makeCertificate(const fs::path& dir) {
    CertificateResult result;
    // A failure here is only recorded, not fatal, and the directory text is returned either way,
    // so the step that later needs the files reports its own failure.
    EXPECT_EQ(createSelfSignedCertificateFiles(result, "localhost", dir.string() + "/"), 0) << result.message;
    return dir.string() + "/";
}

// Sets the switches in the order TLS 1.0, 1.1, 1.2, 1.3; every other setting keeps its default.
TlsSettings versions(bool v1, bool v1_1, bool v1_2, bool v1_3) {
    TlsSettings s;
    s.enableTLSv1 = v1;
    s.enableTLSv1_1 = v1_1;
    s.enableTLSv1_2 = v1_2;
    s.enableTLSv1_3 = v1_3;
    return s;
}

// The listener on an I/O service that runs on a thread of its own, as the
// HTTPS server thread runs it. Accepted connections are recorded and then
// start their handshake.
class ListenerTest : public ::testing::Test {
protected:
    // Stops the thread even when an ASSERT ended the test early; shutDown returns at once if start
    // never ran or shutDown already did.
    ~ListenerTest() override { shutDown(); }

    // Port 0 lets the system choose, and port() reads back the chosen one. The handler records the
    // connection before the hook runs, so waiters see it even when the hook throws and start() is
    // never reached.
    void start(const TlsSettings& settings = TlsSettings(), std::uint16_t port = 0) {
        server_ = std::make_unique<HttpsServer>(io_, port, certificateDirectory_, settings);
        server_->setAcceptHandler([this](const HttpsConnection::Pointer& connection) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                accepted_.push_back(connection);
                acceptedChanged_.notify_all();
            }
            if (acceptHook_) acceptHook_(connection);
            connection->start();
        });
        // After shutDown's stop() the io_context stays stopped, and run() would return at once
        // without this restart.
        io_.restart();
        // Keeps run() from returning while no handler is pending, for example while accepting is
        // paused.
        work_.emplace(asio::make_work_guard(io_));
        thread_ = std::thread([this] { io_.run(); });
    }

    // Deletes the listener on its thread, then stops the thread.
    void shutDown() {
        // Only a started fixture has a joinable thread, so a second call, such as the destructor's
        // after an explicit shutDown, does nothing.
        if (!thread_.joinable()) return;
        // The server is deleted and its connections closed on the thread that runs their handlers,
        // so nothing touches them from two threads at once.
        onServerThread([this] {
            server_.reset();
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& c : accepted_) c->close();
            accepted_.clear();
        });
        // Dropping the guard and then stopping makes run() return even while closed sockets still
        // have completions queued.
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Runs a call on the server thread and waits for it.
    void onServerThread(const std::function<void()>& call) { testutil::runOnIoThread(io_, call); }

    std::uint16_t port() const { return server_->localPort(); }

    std::size_t acceptedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_.size();
    }
    // Returns the n-th accepted connection, counting from 1, or nullptr when fewer than n arrive
    // within the limit; waitAccepted(2) returns accepted_[1].
    HttpsConnection::Pointer waitAccepted(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!acceptedChanged_.wait_for(lock, limit, [&] { return accepted_.size() >= n; })) return nullptr;
        return accepted_[n - 1];
    }

    TempDir certDir_;
    // certDir_ is declared first, so its directory exists when this initializer writes the
    // certificate into it.
    std::string certificateDirectory_ = makeCertificate(certDir_.path());
    // Declared before server_ and thread_, so it is destroyed after them.
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::unique_ptr<HttpsServer> server_;
    std::thread thread_;
    std::function<void(const HttpsConnection::Pointer&)> acceptHook_;  // set before start()
    std::mutex mutex_;
    std::condition_variable acceptedChanged_;
    std::vector<HttpsConnection::Pointer> accepted_;
};

TEST_F(ListenerTest, ServesIPv4AndIPv6OnOneSocketAndSeesIPv4ClientsAsMapped) {
    start();
    ASSERT_NE(port(), 0);
    const struct {
        const char* address;
        const char* seenAs;
    } cases[] = {
        {"127.0.0.1", "::ffff:127.0.0.1"},
        {"::1", "::1"},
    };
    // Each case adds exactly one accepted connection, so the n-th wait finds the connection of the
    // current case.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        TlsProbe probe;
        EXPECT_EQ(probe.handshake(c.address, port()), boost::system::error_code());
        auto connection = waitAccepted(++n);
        ASSERT_NE(connection, nullptr);
        boost::system::error_code ec;
        const auto remote = connection->remoteEndpoint(ec);
        ASSERT_FALSE(ec) << ec.message();
        // An IPv4 client reaches the IPv6 socket and is seen as an IPv4-mapped IPv6 address.
        EXPECT_EQ(remote.address().to_string(), c.seenAs);
        EXPECT_EQ(remote.port(), probe.stream().lowest_layer().local_endpoint().port());
    }
}

// Each case gets a fresh server with its own switches; the cases marked "any client" pass 0 for
// both client bounds.
TEST_F(ListenerTest, VersionSwitchesDecideWhichHandshakesComplete) {
    const struct {
        const char* what;
        TlsSettings settings;
        int clientMin, clientMax;
        const char* agreed;  // nullptr: the handshake fails
    } cases[] = {
        {"all on, TLS 1.2 client", versions(true, true, true, true), TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"},
        {"all on, TLS 1.3 client", versions(true, true, true, true), TLS1_3_VERSION, TLS1_3_VERSION, "TLSv1.3"},
        {"all on, any client", versions(true, true, true, true), 0, 0, "TLSv1.3"},
        {"defaults, TLS 1.2 client", TlsSettings(), TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"},
        {"all off", versions(false, false, false, false), 0, 0, nullptr},
        {"all off, TLS 1.2 client", versions(false, false, false, false), TLS1_2_VERSION, TLS1_2_VERSION, nullptr},
        {"only 1.2, TLS 1.3-only client", versions(false, false, true, false), TLS1_3_VERSION, TLS1_3_VERSION,
         nullptr},
        {"only 1.2, any client", versions(false, false, true, false), 0, 0, "TLSv1.2"},
        {"only 1.3, TLS 1.2-only client", versions(false, false, false, true), TLS1_2_VERSION, TLS1_2_VERSION,
         nullptr},
        {"only 1.3, any client", versions(false, false, false, true), 0, 0, "TLSv1.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.settings);
        TlsProbe probe(c.clientMin, c.clientMax);
        const auto ec = probe.handshake("127.0.0.1", port());
        if (c.agreed) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(probe.version(), c.agreed);
        } else {
            // The listed failures are version mismatches, which must end in an error rather than a
            // hang.
            EXPECT_TRUE(ec);
            EXPECT_NE(ec, asio::error::timed_out) << "a refused handshake must end at once";
        }
        // Ends this case's server so the next start() binds a new one with the next settings.
        shutDown();
    }
}

// Across all the cases shown, SSLv3 is always excluded, every SSL_OP_ALL bit is set and no other
// bit is. The "defaults" row shows that default settings exclude only TLS 1.0 of the TLS versions.
TEST(HttpsServerOptions, VersionExclusionsFollowTheSwitches) {
    constexpr std::uint64_t kVersionBits =
        SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    const struct {
        const char* what;
        TlsSettings settings;
        std::uint64_t excluded;
    } cases[] = {
        {"all on", versions(true, true, true, true), SSL_OP_NO_SSLv3},
        {"all off", versions(false, false, false, false), kVersionBits},
        {"defaults", TlsSettings(), SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1},
        {"only 1.2", versions(false, false, true, false),
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3},
        {"only 1.3", versions(false, false, false, true),
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto options = static_cast<std::uint64_t>(HttpsServer::tlsOptions(c.settings));
        EXPECT_EQ(options & kVersionBits, c.excluded);
        EXPECT_EQ(options & SSL_OP_ALL, static_cast<std::uint64_t>(SSL_OP_ALL));
        EXPECT_EQ(options & ~(kVersionBits | SSL_OP_ALL), 0u);
    }
}

// Builds the listener and returns the failure's text, empty when it starts.
std::string startFailure(asio::io_context& io, std::uint16_t port, const std::string& dir,
                         boost::system::error_code* code = nullptr) {
    try {
        // The server is built and destroyed in this scope; only system_error is caught, so any
        // other exception fails the test. Its text begins with the failing step's name, which
        // callers test with startsWith.
        HttpsServer server(io, port, dir, TlsSettings());
        return std::string();
    } catch (const boost::system::system_error& e) {
        if (code) *code = e.code();
        return e.what();
    }
}

// rfind from position 0 can only match at index 0, so this is a prefix test.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(HttpsServerStart, BusyPortFailsInBind) {
    asio::io_context io;
    TempDir dir;
    const auto certificates = makeCertificate(dir.path());
    const struct {
        const char* what;
        tcp::endpoint endpoint;
    } blockers[] = {
        {"dual-stack listener", tcp::endpoint(asio::ip::address_v6::any(), 0)},
        {"IPv4 listener", tcp::endpoint(asio::ip::address_v4::any(), 0)},
        {"IPv4 loopback listener", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)},
    };
    for (const auto& b : blockers) {
        SCOPED_TRACE(b.what);
        tcp::acceptor blocker(io);
        blocker.open(b.endpoint.protocol());
        // A dual-stack blocker also holds the IPv4 side of the port, covering both families in one
        // case.
        if (b.endpoint.protocol() == tcp::v6()) blocker.set_option(asio::ip::v6_only(false));
        blocker.bind(b.endpoint);
        blocker.listen();
        boost::system::error_code code;
        // The blocker still listens while the server tries the same port, and it is closed at the
        // end of each iteration.
        const auto failure = startFailure(io, blocker.local_endpoint().port(), certificates, &code);
        EXPECT_TRUE(startsWith(failure, "bind")) << failure;
        EXPECT_EQ(code, asio::error::address_in_use);
    }
}

// Server.pem with its key encrypted under a password.
void encryptKey(const fs::path& dir) {
    const std::string pem = (dir / "Server.pem").string();
    std::FILE* in = std::fopen(pem.c_str(), "r");
    ASSERT_NE(in, nullptr);
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    // The key search starts again from the top, so it finds the key whatever its place in the
    // file.
    std::rewind(in);
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_TRUE(cert && key);
    // Rewrites the file with the same certificate followed by the key in PKCS#8 form, encrypted
    // with AES-256-CBC.
    std::FILE* out = std::fopen(pem.c_str(), "w");
    char password[] = "secret";
    PEM_write_X509(out, cert);
    // The length 6 is the password's length without its terminator.
    PEM_write_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), password, 6, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(HttpsServerStart, CertificateFilesThatCannotServeFailTheStart) {
    asio::io_context io;
    TempDir other;
    // Gives a certificate of a different key for the "chain.pem of another key" case.
    makeCertificate(other.path());
    const struct {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        const char* failedStep;  // nullptr: starts
    } cases[] = {
        {"Server.pem alone", [](const fs::path&) {}, nullptr},
        {"chain.pem beginning with the server certificate",
         [](const fs::path& d) { fs::copy_file(d / "Server.crt", d / "chain.pem"); }, nullptr},
        {"no Server.pem", [](const fs::path& d) { fs::remove(d / "Server.pem"); }, "use_certificate_chain_file"},
        {"Server.pem without key",
         [](const fs::path& d) { fs::copy_file(d / "Server.crt", d / "Server.pem", fs::copy_options::overwrite_existing); },
         "use_private_key_file"},
        {"Server.pem with an encrypted key (never asked for)", encryptKey, "use_private_key_file"},
        {"chain.pem of another key",
         [&](const fs::path& d) { fs::copy_file(other.path() / "Server.crt", d / "chain.pem"); },
         "use_certificate_chain_file"},
        {"unreadable chain.pem", [](const fs::path& d) { fs::create_directory(d / "chain.pem"); },
         "use_certificate_chain_file"},
    };
    // Each case gets a new directory with a fresh certificate, so one case's damage never reaches
    // the next. The rows show that a chain.pem that is present is loaded, and that a certificate
    // mismatching the key fails in that step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto certificates = makeCertificate(dir.path());
        c.prepare(dir.path());
        const auto failure = startFailure(io, 0, certificates);
        // The step name is followed by a colon, so a failure that merely begins with the same
        // letters does not count.
        if (c.failedStep) EXPECT_TRUE(startsWith(failure, std::string(c.failedStep) + ":")) << failure;
        else EXPECT_EQ(failure, "");
    }
}

TEST_F(ListenerTest, ChainFileIsPresentedAndServes) {
    // Copied before start(), because the server reads the certificate files when it is built.
    fs::copy_file(certDir_.path() / "Server.crt", certDir_.path() / "chain.pem");
    start();
    TlsProbe probe;
    EXPECT_EQ(probe.handshake("127.0.0.1", port()), boost::system::error_code());
}

TEST_F(ListenerTest, RestartOnTheSamePortWhileOldConnectionsLinger) {
    start();
    const auto usedPort = port();
    {
        // TLS 1.2: the server's Finished ends the handshake, so the server has
        // read everything the client sent and its close sends FIN, not RST.
        TlsProbe probe(TLS1_2_VERSION, TLS1_2_VERSION);
        ASSERT_EQ(probe.handshake("127.0.0.1", usedPort), boost::system::error_code());
        auto connection = waitAccepted(1);
        ASSERT_NE(connection, nullptr);
        // Closed on the server thread, where the connection's handlers run.
        onServerThread([&] { connection->close(); });  // the server closes first: its side lingers
        // The client must see the end of the stream before it closes its own side.
        EXPECT_TRUE(probe.waitForEnd(5s));
        probe.close();
    }
    shutDown();
    {
        // Without address reuse the port is still taken by the closed connection.
        tcp::acceptor plain(io_);
        plain.open(tcp::v6());
        plain.set_option(asio::ip::v6_only(false));
        boost::system::error_code ec;
        plain.bind(tcp::endpoint(asio::ip::address_v6::any(), usedPort), ec);
        ASSERT_EQ(ec, asio::error::address_in_use) << "the old connection no longer holds the port";
    }
    // Succeeds only if the server binds with address reuse, since a plain bind was just refused on
    // this port.
    ASSERT_NO_THROW(start(TlsSettings(), usedPort));
    TlsProbe probe;
    EXPECT_EQ(probe.handshake("127.0.0.1", usedPort), boost::system::error_code());
}

TEST_F(ListenerTest, StopPausesAcceptingAndStartAcceptResumesIt) {
    CapturedLogger log("HttpsServer");
    start();
    onServerThread([&] { server_->stop(); });

    // Connecting still works while paused, because the kernel completes the connection into the
    // listen backlog, but no accept takes it, so its handshake cannot finish.
    TlsProbe paused;
    paused.connect("127.0.0.1", port());
    paused.startHandshake();
    EXPECT_FALSE(paused.waitHandshake(kNotServed)) << paused.error().message();
    EXPECT_EQ(acceptedCount(), 0u);

    // Resuming accepts the client that waited in the backlog, so two connections are accepted in
    // all once the later client is served.
    onServerThread([&] { server_->startAccept(); });
    ASSERT_TRUE(paused.waitHandshake(5s));
    EXPECT_FALSE(paused.error()) << paused.error().message();
    TlsProbe later;
    EXPECT_EQ(later.handshake("127.0.0.1", port()), boost::system::error_code());
    EXPECT_EQ(acceptedCount(), 2u);

    // The cancelled accept is the one failure logged.
    EXPECT_EQ(log->countStartingWith("Handle_accept error. Error was : "), 1u);
    EXPECT_EQ(log->countStartingWith("Handle_accept error. Error was : " +
                                     asio::error::make_error_code(asio::error::operation_aborted).message()),
              1u);
    EXPECT_EQ(log->countStartingWith("HttpsServer was stopped. "), 1u);
}

TEST_F(ListenerTest, ExceptionForOneConnectionEndsOnlyThatConnection) {
    std::atomic<int> calls{0};
    acceptHook_ = [&](const HttpsConnection::Pointer&) {
        // Only the first call throws, since calls++ returns 0 only once. The throw comes after the
        // connection is recorded but before its start(), and the listener must still accept the
        // second client.
        if (calls++ == 0) throw std::runtime_error("handler failed");
    };
    start();
    TlsProbe first;
    const auto ec = first.handshake("127.0.0.1", port(), 5s);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, asio::error::timed_out) << "the failed connection must be closed";
    TlsProbe second;
    EXPECT_EQ(second.handshake("127.0.0.1", port()), boost::system::error_code());
}

// Fills the descriptor table of the process for one scope, so that the next
// accept fails with "too many open files".
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // The highest descriptor number now open sets the new soft limit, so only a few opens fill
        // the table. Example: highest 10 gives a limit of 42, and opens go on until every number
        // below 42 is used.
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // open() fails once the lowered limit is reached, which ends the loop with the table full.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    }
    ~DescriptorsExhausted() { release(); }
    // Closes every descriptor opened here and restores the saved limit. fds_ is cleared, so the
    // destructor's later call only restores the limit again.
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

// With the descriptor table full, the sanitizers' first check of a type
// fails (it needs a pipe), so every path the test runs while it is full is
// taken once before: a pause that cancels an accept, a log line, an error text.
class ExhaustedListenerTest : public ListenerTest {
protected:
    void pauseBeforeExhaustion() {
        onServerThread([&] { server_->stop(); });
        // This empty call is queued behind the cancelled accept's completion, so when it returns
        // the abort has been handled and logged.
        onServerThread([] {});  // the cancelled accept's completion has run
        // Takes the log's wait path once with an empty text and no time to wait.
        log->waitFor("", 0ms);
    }
    CapturedLogger log{"HttpsServer"};
    // Built in the constructor, before any test fills the table.
    const std::string noDescriptors_ = asio::error::make_error_code(asio::error::no_descriptors).message();
};

TEST_F(ExhaustedListenerTest, FailedAcceptIsRetriedAndServesTheWaitingClient) {
    start();
    pauseBeforeExhaustion();
    TlsProbe probe;
    // The connection is made while descriptors are free, so its socket exists before the accept
    // fails.
    probe.connect("127.0.0.1", port());  // waits in the backlog
    {
        DescriptorsExhausted full;
        onServerThread([&] { server_->startAccept(); });
        ASSERT_TRUE(log->waitFor(noDescriptors_));
    }
    probe.startHandshake();
    ASSERT_TRUE(probe.waitHandshake(5s));
    EXPECT_FALSE(probe.error()) << probe.error().message();
}

TEST_F(ExhaustedListenerTest, AcceptsFailingForLackOfDescriptorsAreLoggedOnceASecond) {
    start();
    pauseBeforeExhaustion();
    TlsProbe probe;
    probe.connect("127.0.0.1", port());
    std::vector<std::string> lines;
    {
        DescriptorsExhausted full;
        onServerThread([&] { server_->startAccept(); });
        ASSERT_TRUE(log->waitFor(noDescriptors_));
        // About 22 retries fail meanwhile (one each 100 ms).
        std::this_thread::sleep_for(2200ms);
        // Read inside the scope, while the table is still full and the retries still fail.
        for (const auto& line : log->lines())
            if (line.find(noDescriptors_) != std::string::npos) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Handle_accept error. Error was : " + noDescriptors_);
    EXPECT_NE(lines[1].find(" more since the last such line)"), std::string::npos) << lines[1];
    // The retries went on: the waiting client is served once descriptors are free.
    probe.startHandshake();
    ASSERT_TRUE(probe.waitHandshake(5s));
    EXPECT_FALSE(probe.error()) << probe.error().message();
}

TEST_F(ExhaustedListenerTest, StopAlsoEndsAPendingRetry) {
    start();
    pauseBeforeExhaustion();
    TlsProbe probe;
    probe.connect("127.0.0.1", port());
    {
        DescriptorsExhausted full;
        // The accept fails at once; the pause comes while its retry is pending.
        onServerThread([&] {
            server_->startAccept();
            // Posted from inside the handler that started the accept, so the stop runs after the
            // failed accept has scheduled its retry.
            asio::post(io_, [&] { server_->stop(); });
        });
        // Returns only after the posted stop has run.
        onServerThread([] {});
        ASSERT_TRUE(log->waitFor(noDescriptors_));
    }
    probe.startHandshake();
    // The retry timer must not resume accepting after the pause, even once descriptors are free
    // again.
    EXPECT_FALSE(probe.waitHandshake(kNotServed + 200ms)) << "accepting resumed while paused";
    EXPECT_EQ(acceptedCount(), 0u);
    onServerThread([&] { server_->startAccept(); });
    ASSERT_TRUE(probe.waitHandshake(5s));
    EXPECT_FALSE(probe.error()) << probe.error().message();
}

}  // namespace
}  // namespace kwq
