// The host connection's waits: name resolution, connect and writes each
// end by their deadline, whatever the host or the resolver does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "common/kernelqueue.h"
#include "radu/hostconnection.h"
#include "radu/tunnelfixture.h"
#include "testutil/sockettable.h"
#include "testutil/tcphost.h"

namespace kwq::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(TunnelHostResolve, NamesAndAddresses) {
    const ResolveResult loopback = resolveHostName("127.0.0.1", "3389");
    ASSERT_TRUE(loopback.ok) << loopback.error;
    ASSERT_EQ(loopback.endpoints.size(), 1u);
    EXPECT_EQ(loopback.endpoints[0], tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 3389));

    const ResolveResult unknown = resolveHostName("no-such-host.invalid", "3389");
    EXPECT_FALSE(unknown.ok);
    EXPECT_FALSE(unknown.error.empty());
    EXPECT_TRUE(unknown.endpoints.empty());

    EXPECT_FALSE(resolveHostName(std::string("127.0.0.1\0.example", 19), "3389").ok);
    EXPECT_FALSE(resolveHostName("", "3389").ok);
}

// A literal address is worked out on the calling thread and comes out as
// the system resolver gives it; a name is left to the resolver.
TEST(TunnelHostResolve, ALiteralAddressNeedsNoResolverThread) {
    StuckResolver names;
    HostResolverPool pool(names.resolver());
    struct Case {
        std::string name;
        bool literal;
    };
    const Case cases[] = {
        {"127.0.0.1", true},          {"10.20.30.40", true},       {"127.1", true},
        {"::1", true},                {"::ffff:192.0.2.7", true},  {"localhost", false},
        {"no-such-host.invalid", false}, {"", false},               {std::string("127.0.0.1\0.example", 19), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolveResult numeric = resolveNumericHost(c.name, "3389");
        if (!c.literal) {
            EXPECT_FALSE(numeric.ok);
            continue;
        }
        // Same answer as the lookup (a family this machine lacks fails both).
        const ResolveResult looked = resolveHostName(c.name, "3389");
        EXPECT_EQ(numeric.ok, looked.ok) << numeric.error << " / " << looked.error;
        EXPECT_EQ(numeric.endpoints, looked.endpoints);
        const ResolveResult within = resolveHostWithin(pool, c.name, "3389", 5s);
        EXPECT_EQ(within.ok, looked.ok) << within.error;
        EXPECT_EQ(within.endpoints, looked.endpoints);
    }
    const ResolveResult loopback = resolveHostWithin(pool, "127.0.0.1", "3389", 5s);
    ASSERT_EQ(loopback.endpoints.size(), 1u);
    EXPECT_EQ(loopback.endpoints[0], tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 3389));

    // A name still goes to the resolver, and a cancelled wait gives nothing.
    EXPECT_EQ(names.started(), 0u);
    const ResolveResult name = resolveHostWithin(pool, "localhost", "3389", 5s);
    EXPECT_EQ(name.ok, resolveHostName("localhost", "3389").ok) << name.error;
    EXPECT_EQ(names.started(), 1u);
    HostCancel cancel;
    cancel.cancel();
    EXPECT_FALSE(resolveHostWithin(pool, "127.0.0.1", "3389", 5s, &cancel).ok);
}

// The resolver pool against a system resolver that hangs until released.
// Whatever the resolver does, a wait ends by its deadline, its cancel or
// the pool's stop, and the pool's threads are the only ones that run it.
constexpr std::size_t kThreads = 2;
constexpr std::size_t kQueue = 2;

// The wait of one lookup, on a thread of its own.
struct Waiting {
    HostCancel cancel;
    std::string error;
    std::thread thread;
};

void cancelAll(std::vector<std::unique_ptr<Waiting>>& waits) {
    for (auto& w : waits) w->cancel.cancel();
    for (auto& w : waits) w->thread.join();
}

struct PoolUnderTest {
    // The pool's threads end before the resolver they run.
    ~PoolUnderTest() {
        names.release();
        pool.stop();
    }

    std::unique_ptr<Waiting> wait(const std::string& name, std::chrono::milliseconds deadline = 60s) {
        auto waiting = std::make_unique<Waiting>();
        waiting->thread = std::thread([this, name, deadline, w = waiting.get()] {
            w->error = pool.resolve(name, "3389", deadline, &w->cancel).error;
        });
        return waiting;
    }
    // Holds every pool thread with a lookup, and fills the queue behind them.
    std::vector<std::unique_ptr<Waiting>> fill() {
        std::vector<std::unique_ptr<Waiting>> waits;
        for (std::size_t i = 0; i < kThreads; ++i) waits.push_back(wait("running" + std::to_string(i)));
        EXPECT_TRUE(names.waitStarted(kThreads));
        for (std::size_t i = 0; i < kQueue; ++i) waits.push_back(wait("queued" + std::to_string(i)));
        EXPECT_TRUE(eventually([&] { return pool.waiting() == kQueue; }));
        return waits;
    }
    bool refusedAsFull() {
        return pool.resolve("one.more", "3389", 60s).error ==
               "no resolver thread: " + std::to_string(kQueue) + " lookups wait already";
    }

    // Every name is 192.0.2.7 for this resolver.
    StuckResolver names{[](const std::string&, const std::string& service) {
        return resolveNumericHost("192.0.2.7", service);
    }};
    std::size_t threadsBefore = threadCount();
    HostResolverPool pool{names.resolver(), kThreads, kQueue};
};

TEST(TunnelHostResolve, APoolWaitEndsByItsAnswerDeadlineCancelOrStop) {
    const std::string canceled = std::make_error_code(std::errc::operation_canceled).message();
    const std::string stopped = "no resolver thread: the resolvers are stopped";
    struct Case {
        const char* what;
        std::function<void(PoolUnderTest&)> run;
    };
    const Case cases[] = {
        {"an answer in time is the resolver's",
         [](PoolUnderTest& f) {
             const ResolveResult answer = f.pool.resolve("rdhost", "3389", 5s);
             ASSERT_TRUE(answer.ok) << answer.error;
             EXPECT_EQ(answer.endpoints,
                       std::vector<HostEndpoint>{HostEndpoint(boost::asio::ip::make_address("192.0.2.7"), 3389)});
         }},
        {"a lookup past its deadline is given up and its late answer dropped",
         [](PoolUnderTest& f) {
             f.names.hold();
             const ResolveResult late = f.pool.resolve("rdhost", "3389", 200ms);
             EXPECT_FALSE(late.ok);
             EXPECT_EQ(late.error, "timed out after 200 ms");
             f.names.release();
             // The next lookup gets its own answer on the same threads.
             const ResolveResult next = f.pool.resolve("rdhost", "4000", 5s);
             ASSERT_EQ(next.endpoints.size(), 1u) << next.error;
             EXPECT_EQ(next.endpoints[0].port(), 4000);
         }},
        {"a full queue refuses at once, and a lookup given up leaves the queue",
         [canceled](PoolUnderTest& f) {
             f.names.hold();
             auto waits = f.fill();
             EXPECT_TRUE(f.refusedAsFull());
             waits[kThreads]->cancel.cancel();  // the first queued one
             waits[kThreads]->thread.join();
             EXPECT_EQ(waits[kThreads]->error, canceled);
             EXPECT_EQ(f.pool.waiting(), kQueue - 1);
             f.names.release();
             for (std::size_t i = 0; i < waits.size(); ++i) {
                 if (i == kThreads) continue;
                 waits[i]->thread.join();
                 EXPECT_EQ(waits[i]->error, "") << i;
             }
             // The queued lookup given up never reached the resolver.
             EXPECT_EQ(f.names.started(), kThreads + kQueue - 1);
         }},
        {"a cancel ends a running lookup's wait and a queued one's at once",
         [canceled](PoolUnderTest& f) {
             f.names.hold();
             auto waits = f.fill();
             cancelAll(waits);
             for (auto& w : waits) EXPECT_EQ(w->error, canceled);
             EXPECT_EQ(f.names.started(), kThreads);
         }},
        {"a stop refuses the queue at once and joins every thread once the resolver lets go",
         [stopped](PoolUnderTest& f) {
             f.names.hold();
             auto waits = f.fill();
             std::thread stopping([&] { f.pool.stop(); });
             for (std::size_t i = kThreads; i < waits.size(); ++i) {
                 waits[i]->thread.join();
                 EXPECT_EQ(waits[i]->error, stopped);
             }
             f.names.release();
             stopping.join();
             for (std::size_t i = 0; i < kThreads; ++i) waits[i]->thread.join();
             EXPECT_EQ(f.pool.resolve("rdhost", "3389", 5s).error, stopped);
             EXPECT_EQ(threadCount(), f.threadsBefore);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PoolUnderTest fixture;
        fixture.pool.start();
        const std::size_t running = threadCount();
        EXPECT_EQ(running, fixture.threadsBefore + kThreads);
        c.run(fixture);
        EXPECT_LE(threadCount(), running) << "no thread beside the pool's";
    }
}

TEST(TunnelHostConnect, AListenerAnswersARefusalIsAnError) {
    TestHost host;
    const tcp::endpoint there(boost::asio::ip::make_address("127.0.0.1"), host.port());
    ConnectResult made = connectWithin(there, 5s);
    ASSERT_FALSE(made.error) << made.error.message();
    ASSERT_TRUE(made.fd);
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(made.fd.get(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(::getsockopt(made.fd.get(), SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(host.hasPending());

    // Nothing listens on the port once the listener is gone.
    std::uint16_t freePort;
    {
        TestHost gone;
        freePort = gone.port();
    }
    ConnectResult refused = connectWithin(tcp::endpoint(there.address(), freePort), 5s);
    EXPECT_FALSE(refused.fd);
    EXPECT_EQ(refused.error, std::error_code(ECONNREFUSED, std::system_category()));
}

TEST(TunnelHostConnect, AHostThatNeverAnswersEndsAtTheDeadline) {
    SilentHost silent;
    const auto start = Clock::now();
    ConnectResult attempt = connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), silent.port()), 300ms);
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(attempt.fd);
    EXPECT_EQ(attempt.error, std::make_error_code(std::errc::timed_out));
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 5s);
}

TEST(TunnelHostWrite, AllBytesArriveAStalledPeerEndsTheWrite) {
    TestHost host;
    ConnectResult made = connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()), 5s);
    ASSERT_FALSE(made.error);
    tcp::socket peer = host.accept();

    const auto bytes = pattern(100000);
    std::vector<std::uint8_t> received;
    std::thread reader([&] { received = readExactly(peer, bytes.size()); });
    EXPECT_FALSE(sendAllWithin(made.fd.get(), bytes.data(), bytes.size(), 5s));
    reader.join();
    EXPECT_EQ(received, bytes);

    // The peer reads nothing more: the buffers fill and the write gives up
    // once it has made no progress for its deadline.
    const auto flood = pattern(64 * 1024 * 1024);
    const auto start = Clock::now();
    EXPECT_EQ(sendAllWithin(made.fd.get(), flood.data(), flood.size(), 300ms), std::make_error_code(std::errc::timed_out));
    EXPECT_LT(Clock::now() - start, 30s);
    // What waits for the host stayed with the writer: the socket holds
    // little of it in the kernel.
    const auto held = testutil::tcpSocketsTo(host.port());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_LE(held[0].sendQueue, kStalledPeerKernelBound);

    // A closed peer is an error, not a signal.
    peer.close();
    std::error_code error;
    for (int i = 0; i < 100 && !error; ++i) error = sendAllWithin(made.fd.get(), bytes.data(), bytes.size(), 300ms);
    EXPECT_TRUE(error);
}

// A host that takes bytes slowly but steadily keeps a write going, however
// long the write takes and although its socket stays full far longer than
// the limit (a full send buffer reports room again only once a third of it
// has drained); its cancel is what ends it here. A host that stops taking
// bytes ends the write once it has taken nothing for the limit.
TEST(TunnelHostWrite, AHostThatTakesBytesSlowlyKeepsTheWriteOneThatStopsEndsIt) {
    constexpr auto kStall = 1200ms;
    using testutil::TcpHost;
    TcpHost::Options options;
    options.mode = TcpHost::Mode::Sink;
    options.keepReceived = 0;
    // 32 KB/s, its progress showing every few KB (testutil/receivesteps.h).
    options.readRate = 32 * 1024;
    options.smallSteps = true;
    const struct {
        const char* what;
        bool stops;
    } cases[] = {{"a host that goes on taking", false}, {"a host that stops taking", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpHost host(options);
        ConnectResult made =
            connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()), 5s);
        ASSERT_FALSE(made.error) << made.error.message();
        // A send buffer of a fixed size that any system grants (416 KB):
        // at 32 KB/s the socket reports room again only every 3 s or so.
        const int sendBuffer = 212992;
        ::setsockopt(made.fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        const auto flood = pattern(32 * 1024 * 1024);
        HostCancel cancel;
        std::promise<std::error_code> result;
        std::thread writer([&] {
            result.set_value(sendAllWithin(made.fd.get(), flood.data(), flood.size(), kStall, &cancel));
        });
        const std::shared_future<std::error_code> ended = result.get_future().share();
        // Four limits of steady reading: the write goes on.
        const bool endedEarly = ended.wait_for(4 * kStall) == std::future_status::ready;
        const std::uint64_t taken = host.bytesReceived();
        EXPECT_FALSE(endedEarly) << "the write ended while the host took bytes: " << ended.get().message();
        EXPECT_GT(taken, 64u * 1024);
        if (!c.stops) {
            cancel.cancel();
            EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
            writer.join();
            if (!endedEarly) {
                EXPECT_EQ(ended.get(), std::make_error_code(std::errc::operation_canceled));
            }
            continue;
        }
        const auto stopped = Clock::now();
        host.stopReading();
        EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
        const auto waited = Clock::now() - stopped;
        cancel.cancel();  // should the write still run
        writer.join();
        if (endedEarly) continue;
        EXPECT_EQ(ended.get(), std::make_error_code(std::errc::timed_out));
        EXPECT_GE(waited, kStall - 200ms) << "given up before the host took nothing for the limit";
        EXPECT_LT(waited, 20s);
    }
}

// A cancel from another thread ends every kind of wait at once, and every
// wait that starts later.
TEST(TunnelHostCancel, EndsEveryWaitAtOnce) {
    SilentHost silent;
    TestHost host;
    ConnectResult made = connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()), 5s);
    ASSERT_FALSE(made.error);
    tcp::socket peer = host.accept();  // never reads
    const auto flood = pattern(64 * 1024 * 1024);
    const auto canceled = std::make_error_code(std::errc::operation_canceled);

    HostCancel cancel;
    std::error_code connectError, writeError;
    std::vector<std::thread> waits;
    waits.emplace_back([&] {
        connectError = connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), silent.port()), 60s,
                                     &cancel).error;
    });
    waits.emplace_back([&] { writeError = sendAllWithin(made.fd.get(), flood.data(), flood.size(), 60s, &cancel); });
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    cancel.cancel();
    for (auto& wait : waits) wait.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(connectError, canceled);
    EXPECT_EQ(writeError, canceled);

    EXPECT_EQ(connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()), 5s, &cancel).error,
              canceled);
    EXPECT_FALSE(host.hasPending());
    EXPECT_EQ(sendAllWithin(made.fd.get(), flood.data(), 1, 5s, &cancel), canceled);
}

// The gateway ends a host connection from a thread that does not own it: a
// host that keeps writing (its bytes unread, every buffer full) sees the
// end at once, and the descriptor number stays taken until its owner
// closes it, naming a socket on which every call fails.
TEST(TunnelHostEnd, AHostThatKeepsWritingSeesTheEndAtOnce) {
    TestHost host;
    ConnectResult made = connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()), 5s);
    ASSERT_FALSE(made.error);
    tcp::socket peer = host.accept();
    std::atomic<std::size_t> written{0};
    std::promise<boost::system::error_code> ended;
    std::thread writer([&] {
        const auto chunk = pattern(64 * 1024);
        boost::system::error_code ec;
        while (!ec) written += boost::asio::write(peer, boost::asio::buffer(chunk), ec);
        ended.set_value(ec);
    });
    // Stalled: nothing more goes out.
    std::size_t last = 0;
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(100ms);
        quiet = written.load() == last ? quiet + 1 : 0;
        last = written.load();
    }
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(0s), std::future_status::timeout);

    const auto start = Clock::now();
    endConnectionInPlace(made.fd.get());
    EXPECT_EQ(end.wait_for(5s), std::future_status::ready) << "the host's write stays blocked";
    EXPECT_LT(Clock::now() - start, 1s);
    writer.join();
    EXPECT_TRUE(end.get());

    EXPECT_NE(::fcntl(made.fd.get(), F_GETFD), -1) << "the number was given back";
    const auto bytes = pattern(10);
    EXPECT_TRUE(sendAllWithin(made.fd.get(), bytes.data(), bytes.size(), 300ms));
    std::uint8_t byte = 0;
    EXPECT_LE(::recv(made.fd.get(), &byte, 1, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace kwq::testing
