// The HTTPS server thread of a context: start with its start result, stop,
// pause and resume of accepting, start failures with their events, and the
// four controls called from several threads.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <filesystem>
#include <istream>
#include <sys/socket.h>
#include <sys/time.h>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/certificatetools.h"
#include "contextfixture.h"
#include "server/tlsprobe.h"
#include "testutil/logcapture.h"
#include "testutil/tempdir.h"

namespace kwq::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testutil::CapturedLogger;
using testutil::TlsProbe;

// How long a connection that must not be served is watched.
constexpr auto kNotServed = 300ms;

// A port that nothing listens on right now.
std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(tcp::v6(), 0));
    return probe.local_endpoint().port();
}

// A dual-stack listener that holds a port.
struct PortHolder {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    PortHolder() {
        acceptor.open(tcp::v6());
        acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
        acceptor.listen();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

bool handshakes(std::uint16_t port, const char* address = "127.0.0.1") {
    TlsProbe probe;
    const auto ec = probe.handshake(address, port);
    EXPECT_FALSE(ec) << address << ": " << ec.message();
    return !ec;
}

// A context on a throw-away machine with a server certificate in its install
// directory; the server thread is stopped at the end of every test.
class ServerControlTest : public ContextTest {
protected:
    ServerControlTest() {
        CertificateResult result;
        EXPECT_EQ(createSelfSignedCertificateFiles(result, "localhost", installDir().string() + "/"), 0)
            << result.message;
        context_ = std::make_unique<TestContext>();
        context_->setPort(0);
    }
    ~ServerControlTest() override {
        if (context_) context_->stopServer();
    }

    TestContext& context() { return *context_; }

    // The events written so far, each without its time: "ERROR 1 103 The ...".
    std::vector<std::string> events() const {
        std::ifstream in(root_.path() / "var/log/kwqgateway/events.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(21));
        return lines;
    }
    std::size_t countEvents(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.rfind(prefix, 0) == 0;
        return n;
    }

    // Runs a call on the context's I/O service; the future tells when it ran.
    std::future<void> postToServerThread(std::function<void()> call) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::post(context().getIoService(), [call = std::move(call), done] {
            call();
            done->set_value();
        });
        return future;
    }

    std::unique_ptr<TestContext> context_;
};

TEST_F(ServerControlTest, StartServerListensOnTheConfiguredPortAndASecondStartStartsNothing) {
    CapturedLogger log("appcontext");
    const auto port = freePort();
    context().setPort(port);

    EXPECT_EQ(context().startServer(), LISTENING);
    EXPECT_EQ(context().getServerStatus(), LISTENING);
    EXPECT_EQ(context().getListeningPort(), port);
    EXPECT_TRUE(handshakes(port, "127.0.0.1"));
    EXPECT_TRUE(handshakes(port, "::1"));

    EXPECT_EQ(context().startServer(), LISTENING);
    EXPECT_EQ(context().getListeningPort(), port);
    EXPECT_TRUE(handshakes(port));
    EXPECT_EQ(log->countStartingWith("starting server on port" + std::to_string(port)), 2u);
    EXPECT_EQ(log->countStartingWith("starting"), 3u) << "the server thread started more than once";
}

TEST_F(ServerControlTest, StopListenPausesAcceptingAndStartListenResumesIt) {
    ASSERT_EQ(context().startServer(), LISTENING);
    const auto port = context().getListeningPort();
    TlsProbe existing;
    ASSERT_FALSE(existing.handshake("127.0.0.1", port));

    EXPECT_EQ(context().stopListen(), RUNNING);
    EXPECT_EQ(context().getServerStatus(), RUNNING);
    TlsProbe paused;
    paused.connect("127.0.0.1", port);
    paused.startHandshake();
    EXPECT_FALSE(paused.waitHandshake(kNotServed)) << "served while paused: " << paused.error().message();
    EXPECT_FALSE(existing.waitForEnd(50ms)) << "the pause ended an existing connection";

    EXPECT_EQ(context().startListen(), LISTENING);
    EXPECT_EQ(context().getServerStatus(), LISTENING);
    ASSERT_TRUE(paused.waitHandshake(5s));
    EXPECT_FALSE(paused.error()) << paused.error().message();
    EXPECT_TRUE(handshakes(port));
}

TEST_F(ServerControlTest, StopServerThenStartServerResumesOnTheSamePortWithTheQueuedWork) {
    ASSERT_EQ(context().startServer(), LISTENING);
    const auto port = context().getListeningPort();
    context().setPort(port);
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        {
            // A connection the server has seen, so the port has lingering sockets.
            TlsProbe probe(TLS1_2_VERSION, TLS1_2_VERSION);
            EXPECT_FALSE(probe.handshake("127.0.0.1", port));
        }
        EXPECT_EQ(context().stopServer(), STOPPED);
        EXPECT_EQ(context().getServerStatus(), STOPPED);
        EXPECT_EQ(context().getListeningPort(), 0);
        TlsProbe refused;
        EXPECT_EQ(refused.handshake("127.0.0.1", port), asio::error::connection_refused);

        // Work queued while the thread is stopped waits for the next start.
        auto ran = postToServerThread([] {});
        EXPECT_EQ(ran.wait_for(100ms), std::future_status::timeout);

        EXPECT_EQ(context().startServer(), LISTENING);
        EXPECT_EQ(context().getListeningPort(), port);
        EXPECT_EQ(ran.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(handshakes(port));
    }
}

// The threads of this process (/proc/self/task).
std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// The first line of the gateway's answer to a request on a connection that
// shook hands already.
std::string statusLine(TlsProbe& probe) {
    const std::string request = "RPC_IN_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\nHost: gw\r\n\r\n";
    const timeval limit{10, 0};
    ::setsockopt(probe.stream().lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    asio::write(probe.stream(), asio::buffer(request), ec);
    asio::streambuf answer;
    asio::read_until(probe.stream(), answer, "\r\n", ec);
    std::string line;
    std::istream in(&answer);
    std::getline(in, line);
    return line;
}

// With several I/O threads the connections are spread over their I/O
// services: each is served on after a stop and a start of the server, the
// stop leaves no thread of the server running, and the context ends with
// connections of every service still open.
TEST_F(ServerControlTest, ConnectionsOfEveryIoThreadAreServedAcrossAStopAndAStart) {
    testutil::ScopedEnv ioThreads("KWQ_IO_THREADS", "4");
    context_ = std::make_unique<TestContext>();
    context().setPort(0);
    const auto before = threadCount();
    ASSERT_EQ(context().startServer(), LISTENING);
    const auto port = context().getListeningPort();
    context().setPort(port);
    EXPECT_GE(threadCount(), before + 4) << "the server thread and three helpers";

    std::vector<std::unique_ptr<TlsProbe>> probes;
    for (int i = 0; i < 8; ++i) {
        probes.push_back(std::make_unique<TlsProbe>());
        ASSERT_FALSE(probes.back()->handshake("127.0.0.1", port));
    }
    EXPECT_EQ(context().stopServer(), STOPPED);
    EXPECT_LE(threadCount(), before) << "a thread of the server outlived its stop";
    ASSERT_EQ(context().startServer(), LISTENING);
    for (std::size_t i = 0; i < probes.size(); ++i)
        EXPECT_EQ(statusLine(*probes[i]), "HTTP/1.1 401 Unauthorized\r") << "connection " << i;

    // Connections of every I/O service are still open when the context ends.
    std::vector<std::unique_ptr<TlsProbe>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<TlsProbe>());
        ASSERT_FALSE(open.back()->handshake("127.0.0.1", port));
    }
    EXPECT_EQ(context().stopServer(), STOPPED);
    context_.reset();
    EXPECT_LE(threadCount(), before);
}

// Work left pending on one I/O service may own I/O objects of another (a
// tunnel's channels sit on two services): the context ends without a use
// of a service already gone.
TEST_F(ServerControlTest, TheContextEndsWithWorkOfEachIoServiceOwningIoObjectsOfTheNext) {
    testutil::ScopedEnv ioThreads("KWQ_IO_THREADS", "4");
    context_ = std::make_unique<TestContext>();
    std::vector<asio::io_context*> services;
    for (int i = 0; i < 4; ++i) services.push_back(&context().pickConnectionIo());
    for (std::size_t i = 0; i < services.size(); ++i) {
        auto timer = std::make_shared<asio::steady_timer>(*services[(i + 1) % services.size()], std::chrono::hours(1));
        timer->async_wait([timer](const boost::system::error_code&) {});
        asio::post(*services[i], [timer] {});
    }
    context_.reset();
}

TEST_F(ServerControlTest, ListenControlsWithoutAServerThreadChangeNothingAndPostNothing) {
    EXPECT_EQ(context().startListen(), STOPPED);
    EXPECT_EQ(context().stopListen(), STOPPED);
    EXPECT_EQ(context().getServerStatus(), STOPPED);
    EXPECT_EQ(context().getIoService().poll(), 0u);

    ASSERT_EQ(context().startServer(), LISTENING);
    EXPECT_EQ(context().stopServer(), STOPPED);
    EXPECT_EQ(context().stopServer(), STOPPED);
    EXPECT_EQ(context().startListen(), STOPPED);
    EXPECT_EQ(context().stopListen(), STOPPED);
    EXPECT_EQ(context().getServerStatus(), STOPPED);
}

TEST_F(ServerControlTest, PortInUseFailsTheStartWithEvent103UntilStopServer) {
    CapturedLogger log("appcontext");
    auto holder = std::make_unique<PortHolder>();
    const auto port = holder->port();
    context().setPort(port);

    EXPECT_EQ(context().startServer(), STOPPED);
    EXPECT_EQ(context().getServerStatus(), STOPPED);
    EXPECT_EQ(countEvents("ERROR 1 103 The KWQ Gateway has failed to start because another process is binding to "
                          "port 443!"),
              1u);
    EXPECT_EQ(countEvents("ERROR 1 102 "), 0u);
    EXPECT_EQ(log->countStartingWith("Exception in server thread caught, exiting server. Exception was : " +
                                     asio::error::make_error_code(asio::error::address_in_use).message()),
              1u);

    // The ended thread stays until stopServer: nothing starts, nothing is reported again.
    holder.reset();
    EXPECT_EQ(context().startServer(), STOPPED);
    EXPECT_EQ(context().startListen(), STOPPED);
    EXPECT_EQ(context().getServerStatus(), STOPPED);
    EXPECT_EQ(countEvents("ERROR 1 103 "), 1u);

    EXPECT_EQ(context().stopServer(), STOPPED);
    EXPECT_EQ(context().startServer(), LISTENING);
    EXPECT_TRUE(handshakes(port));
}

TEST_F(ServerControlTest, OtherStartFailuresReportEvent102) {
    std::filesystem::remove(installDir() / "Server.pem");
    EXPECT_EQ(context().startServer(), STOPPED);
    EXPECT_EQ(context().getServerStatus(), STOPPED);
    EXPECT_EQ(countEvents("ERROR 1 102 The KWQ Gateway has failed to start. Error was: "), 1u);
    EXPECT_EQ(countEvents("ERROR 1 103 "), 0u);
    EXPECT_EQ(context().stopServer(), STOPPED);
}

TEST_F(ServerControlTest, AnExceptionInAPostedCallKeepsTheServerThreadRunning) {
    CapturedLogger log("appcontext");
    ASSERT_EQ(context().startServer(), LISTENING);
    postToServerThread([] { throw std::runtime_error("one completion failed"); });
    auto after = postToServerThread([] {});
    EXPECT_EQ(after.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(log->waitFor("one completion failed"));
    EXPECT_EQ(context().getServerStatus(), LISTENING);
    EXPECT_TRUE(handshakes(context().getListeningPort()));
}

// A pause posted just before a stop stays queued in the stopped I/O service;
// it belongs to the old listener and must not pause the next one.
TEST_F(ServerControlTest, AQueuedPauseDoesNotReachTheNextListener) {
    ASSERT_EQ(context().startServer(), LISTENING);
    std::promise<void> release;
    auto released = release.get_future().share();
    postToServerThread([released] { released.wait(); });  // holds the server thread

    EXPECT_EQ(context().stopListen(), RUNNING);  // queued behind the held call
    auto stopped = std::async(std::launch::async, [this] { return context().stopServer(); });
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !context().getIoService().stopped() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    const bool serviceStopped = context().getIoService().stopped();
    release.set_value();
    ASSERT_TRUE(serviceStopped);
    EXPECT_EQ(stopped.get(), STOPPED);

    EXPECT_EQ(context().startServer(), LISTENING);
    TlsProbe probe;
    EXPECT_FALSE(probe.handshake("127.0.0.1", context().getListeningPort(), 5s))
        << "status LISTENING but the new listener does not accept";
}

TEST_F(ServerControlTest, ControlsFromSeveralThreadsLeaveAStatusThatMatchesTheListener) {
    ASSERT_EQ(context().startServer(), LISTENING);
    const auto port = context().getListeningPort();
    context().setPort(port);

    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        threads.emplace_back([this, seed] {
            std::mt19937 random(seed);
            for (int i = 0; i < 12; ++i) {
                switch (random() % 4) {
                case 0: context().startServer(); break;
                case 1: context().stopServer(); break;
                case 2: context().startListen(); break;
                default: context().stopListen(); break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    // Whatever the last control was, the status tells what a client meets.
    const auto status = context().getServerStatus();
    TlsProbe probe;
    switch (status) {
    case LISTENING: EXPECT_FALSE(probe.handshake("127.0.0.1", port, 5s)); break;
    case RUNNING:
        probe.connect("127.0.0.1", port);
        probe.startHandshake();
        EXPECT_FALSE(probe.waitHandshake(kNotServed));
        break;
    case STOPPED: EXPECT_EQ(probe.handshake("127.0.0.1", port), asio::error::connection_refused); break;
    }
    EXPECT_EQ(context().stopServer(), STOPPED);
    EXPECT_EQ(context().startServer(), LISTENING);
    EXPECT_TRUE(handshakes(port));
}

}  // namespace
}  // namespace kwq::testing
