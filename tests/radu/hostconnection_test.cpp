// The host connection's waits: name resolution, connect and writes each
// end by their deadline, whatever the host or the resolver does.
#include <gtest/gtest.h>

#include "radu/hostconnection.h"
#include "radu/tunnelfixture.h"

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
        const ResolveResult within = resolveHostWithin(c.name, "3389", 5s);
        EXPECT_EQ(within.ok, looked.ok) << within.error;
        EXPECT_EQ(within.endpoints, looked.endpoints);
    }
    const ResolveResult loopback = resolveHostWithin("127.0.0.1", "3389", 5s);
    ASSERT_EQ(loopback.endpoints.size(), 1u);
    EXPECT_EQ(loopback.endpoints[0], tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 3389));

    // A name still goes to the resolver, and a cancelled wait gives nothing.
    const ResolveResult name = resolveHostWithin("localhost", "3389", 5s);
    EXPECT_EQ(name.ok, resolveHostName("localhost", "3389").ok) << name.error;
    HostCancel cancel;
    cancel.cancel();
    EXPECT_FALSE(resolveHostWithin("127.0.0.1", "3389", 5s, &cancel).ok);
}

TEST(TunnelHostResolve, ASlowResolverEndsAtItsDeadline) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    const BlockingResolver stuck = [release](const std::string& name, const std::string& service) {
        while (!*release) std::this_thread::sleep_for(5ms);
        return resolveHostName(name, service);
    };
    const auto start = Clock::now();
    const ResolveResult late = resolveWithin(stuck, "127.0.0.1", "3389", 200ms);
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, "timed out after 200 ms");
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    *release = true;  // the abandoned resolution finishes on its own

    const ResolveResult quick = resolveWithin(resolveHostName, "127.0.0.1", "80", 5s);
    EXPECT_TRUE(quick.ok) << quick.error;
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

    // A closed peer is an error, not a signal.
    peer.close();
    std::error_code error;
    for (int i = 0; i < 100 && !error; ++i) error = sendAllWithin(made.fd.get(), bytes.data(), bytes.size(), 300ms);
    EXPECT_TRUE(error);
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
    auto release = std::make_shared<std::atomic<bool>>(false);
    const BlockingResolver stuck = [release](const std::string&, const std::string&) {
        while (!*release) std::this_thread::sleep_for(5ms);
        return ResolveResult{};
    };
    const auto canceled = std::make_error_code(std::errc::operation_canceled);

    HostCancel cancel;
    std::error_code connectError, writeError;
    std::string resolveError;
    std::vector<std::thread> waits;
    waits.emplace_back([&] {
        connectError = connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), silent.port()), 60s,
                                     &cancel).error;
    });
    waits.emplace_back([&] { writeError = sendAllWithin(made.fd.get(), flood.data(), flood.size(), 60s, &cancel); });
    waits.emplace_back([&] { resolveError = resolveWithin(stuck, "rdhost", "3389", 60s, &cancel).error; });
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    cancel.cancel();
    for (auto& wait : waits) wait.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(connectError, canceled);
    EXPECT_EQ(writeError, canceled);
    EXPECT_EQ(resolveError, canceled.message());
    *release = true;

    EXPECT_EQ(connectWithin(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()), 5s, &cancel).error,
              canceled);
    EXPECT_FALSE(host.hasPending());
    EXPECT_EQ(sendAllWithin(made.fd.get(), flood.data(), 1, 5s, &cancel), canceled);
}

}  // namespace
}  // namespace kwq::testing
