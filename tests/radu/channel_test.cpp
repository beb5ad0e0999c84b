// Channels to remote desktop hosts on loopback: which names the resource
// policies let a tunnel connect, the relay in both directions, the end of
// the host connection, and hosts that do not answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "radu/tunnelfixture.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using namespace tsproxy;
using Clock = std::chrono::steady_clock;

class TunnelChannel : public ::testing::Test {
protected:
    TunnelChannel() {
        services.connectionPolicies = {connectionPolicy({kGroup})};
        services.resourcePolicies = {resourcePolicy({kGroup})};
    }
    // A tunnel admitted by the connection policy.
    std::unique_ptr<TunnelUnderTest> admitted() {
        auto t = std::make_unique<TunnelUnderTest>(services);
        t->admit();
        return t;
    }
    // A tunnel admitted while the system resolver hangs: a lookup may wait
    // 60 s, the whole CreateChannel `channel`.
    std::unique_ptr<TunnelUnderTest> admittedWithHungResolver(std::chrono::milliseconds channel) {
        services.names.hold();
        services.deadlines.resolve = 60s;
        services.deadlines.channel = channel;
        return admitted();
    }

    // An admitted tunnel connected to `host`, its receive pipe running on
    // its receiving thread and collecting what the host sends; `peer` is
    // the host's side.
    struct Piped {
        std::unique_ptr<TunnelUnderTest> t;
        tcp::socket peer;
    };
    Piped piped(TestHost& host) {
        auto t = admitted();
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
        tcp::socket peer = host.accept();
        t->collectHostData();
        EXPECT_EQ(t->tunnel.SetupReceivePipe(), 0u);
        t->startReceiving();
        return {std::move(t), std::move(peer)};
    }

    FakeServices services;
};

TEST_F(TunnelChannel, ConnectsTheHostAndRecordsTheSessions) {
    TestHost host;
    auto t = admitted();
    EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port(), {L"localhost"})), 0u);
    EXPECT_EQ(t->state(), TunnelState::CHANNEL_CREATED);
    EXPECT_TRUE(host.hasPending());
    const TunnelTexts texts = t->tunnel.tunnelInfo.texts();
    EXPECT_EQ(texts.resourceNames, (std::vector<std::wstring>{L"127.0.0.1", L"localhost"}));
    EXPECT_EQ(texts.port, host.port());
    EXPECT_TRUE(services.hasResource(L"127.0.0.1" + std::to_wstring(host.port())));
    EXPECT_EQ(services.activeCount(), 1u);
    EXPECT_EQ(services.userCount(), 1u);

    // The tunnel's end takes its entries out.
    t.reset();
    EXPECT_EQ(services.activeCount(), 0u);
    EXPECT_EQ(services.userCount(), 0u);
    EXPECT_EQ(services.resourceCount(), 0u);
}

struct ResourceCase {
    const char* title;
    std::vector<std::wstring> computers;
    std::wstring ports;
    std::vector<std::wstring> groups;  // of the policy
    std::vector<std::wstring> names;   // requested
    std::uint32_t result;
};

TEST_F(TunnelChannel, ResourcePolicies) {
    TestHost host;
    const std::wstring port = std::to_wstring(host.port());
    const ResourceCase cases[] = {
        {"open policy", {}, L"", {kGroup}, {L"127.0.0.1"}, 0},
        {"name entry with spaces, other case", {L"  LOCALHOST "}, L"", {kGroup}, {L"localhost"}, 0},
        {"address entry as text", {L"127.0.0.1"}, L"", {kGroup}, {L"127.0.0.1"}, 0},
        {"address entry without a range is text only", {L"127.0.0.1"}, L"", {kGroup}, {L"localhost"},
         E_PROXY_RAP_ACCESSDENIED},
        {"range holds the resolved address", {L"127.0.0.0/8"}, L"", {kGroup}, {L"localhost"}, 0},
        {"range misses the resolved address", {L"10.0.0.0/8"}, L"", {kGroup}, {L"localhost"}, E_PROXY_RAP_ACCESSDENIED},
        {"a range that cannot be read", {L"127.0.0.0/x"}, L"", {kGroup}, {L"localhost"}, E_PROXY_RAP_ACCESSDENIED},
        {"port listed", {}, L"1;" + port, {kGroup}, {L"127.0.0.1"}, 0},
        {"port not listed", {}, L"1;2", {kGroup}, {L"127.0.0.1"}, E_PROXY_RAP_ACCESSDENIED},
        {"group of another user", {}, L"", {L"LAB\\Others"}, {L"127.0.0.1"}, E_PROXY_RAP_ACCESSDENIED},
        {"no groups", {}, L"", {}, {L"127.0.0.1"}, E_PROXY_RAP_ACCESSDENIED},
        {"unresolvable name against a range", {L"127.0.0.0/8"}, L"", {kGroup}, {L"no-such-host.invalid"},
         E_PROXY_RAP_ACCESSDENIED},
        {"unresolvable name, then a granted one", {L"127.0.0.0/8"}, L"", {kGroup},
         {L"no-such-host.invalid", L"127.0.0.1"}, 0},
        {"unresolvable name that is granted by name", {}, L"", {kGroup}, {L"no-such-host.invalid"},
         E_PROXY_TS_CONNECTFAILED_CODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        services.resourcePolicies = {resourcePolicy(c.groups, c.computers, c.ports)};
        auto t = admitted();
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo(c.names, host.port())), c.result);
        EXPECT_EQ(t->state(), c.result == 0 ? TunnelState::CHANNEL_CREATED : TunnelState::AUTHORIZED);
        EXPECT_EQ(host.hasPending(), c.result == 0);
        if (host.hasPending()) host.accept();
        EXPECT_EQ(services.resourceCount(), c.result == 0 ? 1u : 0u);
    }
}

TEST_F(TunnelChannel, EmptyAndDisabledResourcePoliciesRefuseEveryChannel) {
    TestHost host;
    auto disabled = resourcePolicy({kGroup});
    disabled->enabled = false;
    for (const ResourcePolicyList& list : {ResourcePolicyList{}, ResourcePolicyList{disabled}}) {
        services.resourcePolicies = list;
        auto t = admitted();
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), E_PROXY_RAP_ACCESSDENIED);
        EXPECT_EQ(t->state(), TunnelState::AUTHORIZED);
        EXPECT_FALSE(host.hasPending());
    }
}

// A client that asks again and again for a host no policy admits, with a
// long name: each line shows at most 256 characters of the name and says
// it was cut; a call's lines all show (one for each name), then the calls
// repeated are held to one line a second, the count of the others with the
// next one.
TEST_F(TunnelChannel, RepeatedRefusalsOfALongNameAreCutAndHeldBack) {
    TestHost host;
    services.resourcePolicies = {resourcePolicy({kGroup}, {L"desk1.example"})};
    testutil::CapturedLogger radu("RADU");
    auto t = admitted();
    const std::wstring name(20000, L'x');
    constexpr int kCalls = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(t->tunnel.CreateChannel(endpointInfo({name}, host.port())), E_PROXY_RAP_ACCESSDENIED);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const std::string shown = "Channel of tunnel " + std::to_string(t->tunnel.tunnelInfo.tunnelId.load()) + " to " +
                              std::string(256, 'x') + "... (20000 characters, cut):" + std::to_string(host.port()) +
                              " refused: no resource policy admits it";
    const auto lines = radu->lines();
    std::size_t refused = 0;
    for (const auto& line : lines) {
        if (line.rfind("Channel of tunnel ", 0) != 0) continue;
        ++refused;
        EXPECT_EQ(line.substr(0, shown.size()), shown);
    }
    const std::size_t burst = kMaxResourceNames + kMaxAlternateResourceNames + 1;
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, burst + static_cast<std::size_t>(seconds) + 1) << kCalls << " calls";
}

// The policy grants one name; the others requested with it are never
// connected, also when the granted one fails.
TEST_F(TunnelChannel, OnlyGrantedNamesAreConnected) {
    TestHost other("127.0.0.1");
    const std::uint16_t port = other.port();
    services.resourcePolicies = {resourcePolicy({kGroup}, {L"127.0.0.3"})};
    testutil::CapturedLogger radu("RADU");
    auto t = admitted();
    // Nothing listens on 127.0.0.3 at that port: refused at once.
    EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.3", L"127.0.0.1"}, port, {L"localhost"})),
              E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_FALSE(other.hasPending());
    EXPECT_EQ(radu->countStartingWith("Error connecting to destination TS Server ("), 1u);
    EXPECT_TRUE(radu->contains("Error connecting to destination TS Server (127.0.0.3:" + std::to_string(port) +
                               "). Error was : Connection refused"));
    EXPECT_EQ(t->state(), TunnelState::AUTHORIZED);

    // A range grants only the addresses in it: localhost's 127.0.0.1, not ::1.
    services.resourcePolicies = {resourcePolicy({kGroup}, {L"127.0.0.1/32"})};
    EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"localhost"}, port)), 0u);
    tcp::socket accepted = other.accept();
    EXPECT_EQ(accepted.remote_endpoint().address(), boost::asio::ip::make_address("127.0.0.1"));
}

TEST_F(TunnelChannel, NamesAreTriedInOrderAndTheNameReachedIsRecorded) {
    TestHost host;
    testutil::CapturedLogger radu("RADU");
    auto t = admitted();
    // 127.0.0.3 refuses, no-such-host.invalid has no address, localhost answers.
    EXPECT_EQ(t->tunnel.CreateChannel(
                  endpointInfo({L"127.0.0.3", L"no-such-host.invalid"}, host.port(), {L"127.0.0.1"})),
              0u);
    EXPECT_TRUE(host.hasPending());
    EXPECT_EQ(radu->countStartingWith("Error connecting to destination TS Server ("), 2u);
    EXPECT_TRUE(radu->contains("Error connecting to destination TS Server (no-such-host.invalid:"));
    EXPECT_TRUE(radu->has("Connected to TS Server 127.0.0.1 on port " + std::to_string(host.port())));
    // The records name the host that was reached, not the first one asked for.
    EXPECT_TRUE(services.hasResource(L"127.0.0.1" + std::to_wstring(host.port())));
    EXPECT_EQ(services.resourceCount(), 1u);
    EXPECT_EQ(t->tunnel.tunnelInfo.texts().resourceNames,
              (std::vector<std::wstring>{L"127.0.0.1", L"127.0.0.3", L"no-such-host.invalid"}));
}

// A name the policies refuse, asked for first, is never what the records
// show: the host reached is.
TEST_F(TunnelChannel, ARefusedDecoyNameIsNotRecorded) {
    TestHost host;
    services.resourcePolicies = {resourcePolicy({kGroup}, {L"127.0.0.1"})};
    auto t = admitted();
    ASSERT_EQ(t->tunnel.CreateChannel(endpointInfo({L"decoy.example", L"127.0.0.1"}, host.port())), 0u);
    EXPECT_TRUE(host.hasPending());
    EXPECT_EQ(t->tunnel.tunnelInfo.texts().resourceNames.front(), L"127.0.0.1");
    EXPECT_TRUE(services.hasResource(L"127.0.0.1" + std::to_wstring(host.port())));
    EXPECT_EQ(services.resourceCount(), 1u);
    // The tunnel's end removes the entry it made.
    EXPECT_EQ(t->tunnel.ProxyCloseTunnel(), 0u);
    EXPECT_EQ(services.resourceCount(), 0u);
}

TEST_F(TunnelChannel, CallOrder) {
    TestHost host;
    {
        SCOPED_TRACE("before the authorisation, and without names");
        TunnelUnderTest t(services);
        EXPECT_EQ(t.tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), ERROR_ACCESS_DENIED_RESULT);
        ASSERT_EQ(t.create(), 0u);
        EXPECT_EQ(t.tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(t.state(), TunnelState::CREATED);
        ASSERT_EQ(t.authorize(), 0u);
        EXPECT_EQ(t.tunnel.CreateChannel(endpointInfo({}, host.port(), {L"127.0.0.1"})), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(t.state(), TunnelState::AUTHORIZED);
        EXPECT_FALSE(host.hasPending());
    }
    {
        SCOPED_TRACE("a second channel beside a connected one");
        auto t = admitted();
        ASSERT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
        host.accept();
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"localhost"}, host.port())), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(host.hasPending());
        // The recorded resource is still the first channel's.
        EXPECT_EQ(t->tunnel.tunnelInfo.texts().resourceNames, std::vector<std::wstring>{L"127.0.0.1"});
        EXPECT_EQ(t->state(), TunnelState::CHANNEL_CREATED);
        ASSERT_EQ(t->tunnel.SetupReceivePipe(), 0u);
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"localhost"}, host.port())), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(t->tunnel.SetupReceivePipe(), ERROR_ACCESS_DENIED_RESULT);  // one read loop
    }
    {
        SCOPED_TRACE("no new channel after the channel was closed, or a torn-down tunnel");
        auto t = admitted();
        ASSERT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
        host.accept();
        EXPECT_EQ(t->tunnel.ProxyCloseChannel(), 0u);
        EXPECT_EQ(services.activeCount(), 0u);
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(host.hasPending());
        EXPECT_EQ(services.activeCount(), 0u);

        auto aborted = admitted();
        aborted->tunnel.tunnelInfo.state = TunnelState::TORN_DOWN;  // an administrator's disconnect
        EXPECT_EQ(aborted->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(host.hasPending());
    }
    {
        SCOPED_TRACE("a refused channel may be asked for again");
        services.resourcePolicies = {resourcePolicy({kGroup}, {L"localhost"})};
        auto t = admitted();
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), E_PROXY_RAP_ACCESSDENIED);
        EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"localhost"}, host.port())), 0u);
        EXPECT_TRUE(host.hasPending());
    }
}

TEST_F(TunnelChannel, AReauthenticatedTunnelConnectsNothing) {
    TestHost host;
    TunnelUnderTest t(services);
    ASSERT_EQ(t.createReauthentication(), 0u);
    ASSERT_EQ(t.authorize(), 0u);
    EXPECT_EQ(t.tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
    EXPECT_FALSE(host.hasPending());
    EXPECT_EQ(t.state(), TunnelState::AUTHORIZED);
    EXPECT_EQ(t.tunnel.SetupReceivePipe(), E_PROXY_TS_CONNECTFAILED_CODE);
}

TEST_F(TunnelChannel, RelaysBothWays) {
    TestHost host;
    Piped relay = piped(host);
    auto& t = relay.t;
    auto& peer = relay.peer;
    EXPECT_EQ(t->state(), TunnelState::PIPE_RUNNING);
    EXPECT_FALSE(t->tunnel.tunnelInfo.texts().startTime.is_not_a_date_time());

    // Client to host: every buffer, in order.
    SendMessage message({pattern(10, 1), pattern(5000, 2), pattern(3, 3)});
    EXPECT_EQ(t->tunnel.SendToServer(message.request), 0u);
    std::vector<std::uint8_t> expected;
    for (const auto& buffer : message.data) expected.insert(expected.end(), buffer.begin(), buffer.end());
    EXPECT_EQ(readExactly(peer, expected.size()), expected);

    // Host to client: chunks of at most 4000 bytes, nothing lost.
    const auto fromHost = pattern(100000, 9);
    boost::asio::write(peer, boost::asio::buffer(fromHost));
    EXPECT_TRUE(eventually([&] { return t->hostData().size() >= fromHost.size(); }));
    EXPECT_EQ(t->hostData(), fromHost);
    EXPECT_LE(t->largestChunk(), kHostReadSize);
    EXPECT_EQ(t->state(), TunnelState::PIPE_RUNNING);
}

TEST_F(TunnelChannel, TheHostsEndWhileThePipeRunsFailsTheReceivingThread) {
    TestHost host;
    testutil::CapturedLogger radu("RADU");
    Piped relay = piped(host);
    auto& t = relay.t;
    auto& peer = relay.peer;
    peer.close();
    EXPECT_TRUE(eventually([&] { return t->receivingEnded.load(); }));
    EXPECT_TRUE(t->receiveFailed.load());
    EXPECT_TRUE(t->receivingIo.stopped());
    EXPECT_EQ(t->state(), TunnelState::PIPE_RUNNING);
    EXPECT_TRUE(radu->hasLevelled("TRACE Connection closed gracefully."));
}

TEST_F(TunnelChannel, ReadEndsAreLoggedByKind) {
    auto t = admitted();
    testutil::CapturedLogger radu("RADU");
    t->tunnel.tunnelInfo.state = TunnelState::PIPE_RUNNING;
    try {
        t->tunnel.handle_readyReadRDP(boost::asio::error::connection_reset, 0);
        ADD_FAILURE() << "no ReceiveException";
    } catch (const TSGateway::ReceiveException& e) {
        EXPECT_EQ(e.message(), L"connection error with terminal server");
        EXPECT_EQ(e.function(), L"TSGateway::handle_readyReadRDP");
        EXPECT_STREQ(e.name(), L"ReceiveException");
    }
    EXPECT_TRUE(radu->hasLevelled("ERROR Handle_readyReadRDP read error. Error was : " +
                                  boost::system::error_code(boost::asio::error::connection_reset).message()));
    t->tunnel.tunnelInfo.state = TunnelState::CHANNEL_CLOSED;
    t->tunnel.handle_readyReadRDP(boost::asio::error::operation_aborted, 0);
    EXPECT_EQ(t->state(), TunnelState::TORN_DOWN);
}

TEST_F(TunnelChannel, CloseChannelEndsTheHostConnectionQuietly) {
    TestHost host;
    Piped relay = piped(host);
    auto& t = relay.t;
    auto& peer = relay.peer;
    EXPECT_EQ(t->tunnel.ProxyCloseChannel(), 0u);
    EXPECT_TRUE(endsSoon(peer));
    // The read loop ends on its own thread, without an exception.
    EXPECT_TRUE(eventually([&] { return t->receivingEnded.load(); }));
    EXPECT_FALSE(t->receiveFailed.load());
    EXPECT_EQ(t->state(), TunnelState::TORN_DOWN);
    EXPECT_EQ(services.activeCount(), 0u);
    EXPECT_EQ(services.resourceCount(), 0u);
    EXPECT_EQ(t->tunnel.SendToServer(SendMessage({pattern(4)}).request), E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_EQ(t->tunnel.SetupReceivePipe(), E_PROXY_TS_CONNECTFAILED_CODE);
}

TEST_F(TunnelChannel, CloseChannelWithoutPipeAndAfterADisconnect) {
    TestHost host;
    auto t = admitted();
    ASSERT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
    tcp::socket peer = host.accept();
    // An administrator removed the tunnel's entries already: nothing more
    // is removed, and the mark is cleared.
    t->tunnel.tunnelInfo.statisticsRemoved = true;
    services.active.insert(77);
    EXPECT_EQ(t->tunnel.ProxyCloseChannel(), 0u);
    EXPECT_FALSE(t->tunnel.tunnelInfo.statisticsRemoved.load());
    EXPECT_EQ(services.activeCount(), 2u);  // this tunnel's own entry and 77 stay
    EXPECT_EQ(t->state(), TunnelState::CHANNEL_CLOSED);
    EXPECT_TRUE(endsSoon(peer));
    EXPECT_EQ(t->tunnel.ProxyCloseTunnel(), 0u);
    EXPECT_EQ(t->state(), TunnelState::TUNNEL_CLOSED);
    EXPECT_EQ(services.activeCount(), 1u);
}

TEST_F(TunnelChannel, SendToServerRefusals) {
    TestHost host;
    auto t = admitted();
    SendMessage message({pattern(10)});
    EXPECT_EQ(t->tunnel.SendToServer(message.request), E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_EQ(t->state(), TunnelState::TORN_DOWN);

    struct Case {
        tsproxy::SendCounts counts;
        std::uint32_t result;
    } cases[] = {{SendCounts::Inconsistent, ERROR_ACCESS_DENIED_RESULT}, {SendCounts::ZeroLength, E_PROXY_INTERNALERROR}};
    for (const auto& c : cases) {
        auto connected = admitted();
        ASSERT_EQ(connected->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
        tcp::socket peer = host.accept();
        SendMessage bad({pattern(10)});
        bad.request.counts = c.counts;
        EXPECT_EQ(connected->tunnel.SendToServer(bad.request), c.result);
        EXPECT_EQ(connected->state(), TunnelState::TORN_DOWN);
    }
    EXPECT_EQ(services.closes.load(), 0);
}

TEST_F(TunnelChannel, AWriteThatStallsClosesTheConnection) {
    TestHost host;
    services.deadlines.write = 300ms;
    auto t = admitted();
    ASSERT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
    tcp::socket peer = host.accept();  // never reads
    testutil::CapturedLogger radu("RADU");
    SendMessage flood({pattern(64 * 1024 * 1024)});
    const auto start = Clock::now();
    EXPECT_EQ(t->tunnel.SendToServer(flood.request), E_PROXY_INTERNALERROR);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(t->state(), TunnelState::TORN_DOWN);
    EXPECT_EQ(services.closes.load(), 1);
    EXPECT_TRUE(radu->hasLevelled("FATAL Error sending data to TS, error was " +
                                  std::make_error_code(std::errc::timed_out).message()));
}

// The client goes while SendToServer waits on a host that takes nothing:
// the gateway's own cancel ends the write, and is no failed write.
TEST_F(TunnelChannel, TheCancelOfAHostWriteIsNoFailedWrite) {
    TestHost host;
    services.deadlines.write = 60s;
    auto t = admitted();
    ASSERT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), 0u);
    tcp::socket peer = host.accept();  // never reads
    testutil::CapturedLogger radu("RADU");
    SendMessage flood({pattern(64 * 1024 * 1024)});
    std::thread client([&] {
        std::this_thread::sleep_for(500ms);
        t->tunnel.cancelHostOperations();
    });
    EXPECT_NE(t->tunnel.SendToServer(flood.request), 0u);
    client.join();
    EXPECT_TRUE(radu->hasLevelled("TRACE Connection closed gracefully."));
    for (const auto& line : radu->levelledLines()) EXPECT_EQ(line.find("Error sending data to TS"), std::string::npos) << line;
}

// A host that never answers holds up only the tunnel that asked for it:
// another tunnel relays meanwhile, and the refusal comes at the deadline.
TEST_F(TunnelChannel, AHostThatNeverAnswersIsRefusedAtItsDeadline) {
    TestHost host;
    Piped relay = piped(host);
    auto& running = relay.t;
    auto& peer = relay.peer;

    SilentHost silent;
    services.deadlines.connect = 1500ms;
    auto waiting = admitted();
    std::atomic<std::uint32_t> result{1};
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread processing([&] {
        result = waiting->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, silent.port()));
        done = true;
    });

    // While the other tunnel waits, this one's desktop goes on both ways.
    std::size_t relayed = 0;
    for (std::uint8_t round = 0; !done.load() || round < 3; ++round) {
        SendMessage message({pattern(1000, round)});
        EXPECT_EQ(running->tunnel.SendToServer(message.request), 0u);
        EXPECT_EQ(readExactly(peer, 1000), message.data[0]);
        boost::asio::write(peer, boost::asio::buffer(pattern(2000, round)));
        relayed += 2000;
        EXPECT_TRUE(eventually([&] { return running->hostData().size() >= relayed; }));
        std::this_thread::sleep_for(100ms);
        if (round > 200) break;
    }
    processing.join();
    const auto waited = Clock::now() - start;
    EXPECT_EQ(result.load(), E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 10s);
    EXPECT_GE(relayed, 3 * 2000u);
    EXPECT_EQ(waiting->state(), TunnelState::AUTHORIZED);
    EXPECT_EQ(running->state(), TunnelState::PIPE_RUNNING);
}

// The connection closes while a tunnel waits for a silent host: the wait
// ends at once, and the tunnel makes no new connection afterwards.
TEST_F(TunnelChannel, CancelledHostOperationsFailAtOnce) {
    SilentHost silent;
    TestHost host;
    services.deadlines.connect = 60s;
    auto t = admitted();
    std::atomic<std::uint32_t> result{1};
    std::thread processing([&] { result = t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, silent.port())); });
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    t->tunnel.cancelHostOperations();
    processing.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(result.load(), E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_FALSE(host.hasPending());
}

// The gateway ends a tunnel that relays: the host sees its connection
// shut down, the read loop ends without an error, and every later call
// that would use the tunnel is refused and reaches nothing.
TEST_F(TunnelChannel, ATunnelTheGatewayEndsStaysEnded) {
    TestHost host;
    Piped relay = piped(host);
    auto& t = relay.t;
    auto& peer = relay.peer;
    t->tunnel.endByGateway();
    EXPECT_EQ(t->state(), TunnelState::TORN_DOWN);
    EXPECT_TRUE(endsSoon(peer));
    EXPECT_TRUE(eventually([&] { return t->receivingEnded.load(); }));
    EXPECT_FALSE(t->receiveFailed.load());

    EXPECT_EQ(t->tunnel.SendToServer(SendMessage({pattern(10)}).request), E_PROXY_CONNECTIONABORTED);
    EXPECT_EQ(t->tunnel.SetupReceivePipe(), E_PROXY_CONNECTIONABORTED);
    EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, host.port())), E_PROXY_CONNECTIONABORTED);
    std::optional<tsproxy::TsgPacket> response;
    EXPECT_EQ(t->tunnel.ProxyMakeTunnelCall(1, response), E_PROXY_CONNECTIONABORTED);
    EXPECT_FALSE(host.hasPending());
    EXPECT_EQ(t->state(), TunnelState::TORN_DOWN);
    t->tunnel.releaseHostConnection();
    // The client's own closes still end it in order.
    EXPECT_EQ(t->tunnel.ProxyCloseChannel(), 0u);
    EXPECT_EQ(t->tunnel.ProxyCloseTunnel(), 0u);
    EXPECT_EQ(t->state(), TunnelState::TUNNEL_CLOSED);
}

// The gateway ends a tunnel whose CreateChannel waits for a host that does
// not answer: the wait ends at once, the next name (which would answer) is
// not tried, nothing is recorded, and the answer is a refusal.
TEST_F(TunnelChannel, ACreateChannelUnderWayWhenTheGatewayEndsTheTunnelConnectsNothing) {
    SilentHost silent;
    TestHost answering("127.0.0.2", silent.port());
    services.deadlines.connect = 60s;
    auto t = admitted();
    testutil::CapturedLogger radu("RADU");
    std::atomic<std::uint32_t> result{0};
    std::thread processing(
        [&] { result = t->tunnel.CreateChannel(endpointInfo({L"127.0.0.1", L"127.0.0.2"}, silent.port())); });
    ASSERT_TRUE(eventually([&] { return radu->contains("Entering CreateChannel"); }));
    std::this_thread::sleep_for(200ms);
    t->tunnel.endByGateway();
    processing.join();
    EXPECT_EQ(result.load(), E_PROXY_CONNECTIONABORTED);
    EXPECT_FALSE(answering.hasPending());
    EXPECT_EQ(t->state(), TunnelState::TORN_DOWN);
    EXPECT_EQ(services.resourceCount(), 0u);
    EXPECT_EQ(services.userCount(), 1u);  // AuthorizeTunnel's entry: the gateway's removal takes it
    EXPECT_EQ(t->tunnel.SetupReceivePipe(), E_PROXY_CONNECTIONABORTED);
}

// The gateway ends a tunnel whose CreateChannel waits for a lookup that
// hangs: the wait ends at once, the next name is not tried, nothing is
// recorded, and the answer is a refusal.
TEST_F(TunnelChannel, ACreateChannelWaitingForAHungLookupEndsWithTheTunnel) {
    TestHost host;
    auto t = admittedWithHungResolver(60s);
    std::atomic<std::uint32_t> result{0};
    std::thread processing(
        [&] { result = t->tunnel.CreateChannel(endpointInfo({L"hung.example", L"127.0.0.1"}, host.port())); });
    ASSERT_TRUE(services.names.waitStarted(1));
    t->tunnel.endByGateway();
    processing.join();
    EXPECT_EQ(result.load(), E_PROXY_CONNECTIONABORTED);
    EXPECT_FALSE(host.hasPending());
    EXPECT_EQ(services.resourceCount(), 0u);
    EXPECT_EQ(t->tunnel.SetupReceivePipe(), E_PROXY_CONNECTIONABORTED);
}

// A whole CreateChannel ends by its own deadline however many names wait
// for a resolver that does not answer: the lookup under way is given up on
// its resolver thread, the names after it are not looked up, and no thread
// is left behind.
TEST_F(TunnelChannel, ACreateChannelOverSlowNamesEndsByItsDeadline) {
    TestHost host;
    auto t = admittedWithHungResolver(500ms);
    std::vector<std::wstring> names;
    for (int i = 0; i < 53; ++i) names.push_back(L"slow" + std::to_wstring(i) + L".example");
    testutil::CapturedLogger radu("RADU");
    const std::size_t threadsBefore = threadCount();
    const auto start = Clock::now();
    EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo(names, host.port())), E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_TRUE(radu->contains("Error connecting to destination TS Server (slow0.example:" +
                               std::to_string(host.port()) + "). Error was : timed out after"));
    EXPECT_EQ(radu->countStartingWith("Error connecting to destination TS Server ("), names.size());
    EXPECT_EQ(services.names.started(), 1u);
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_FALSE(host.hasPending());
}

// A whole CreateChannel ends by its own deadline, however many names wait
// for hosts that do not answer, and leaves no thread behind.
TEST_F(TunnelChannel, ACreateChannelEndsByItsDeadline) {
    SilentHost silent;
    services.deadlines.connect = 60s;
    services.deadlines.channel = 500ms;
    auto t = admitted();
    const std::vector<std::wstring> names(40, L"127.0.0.1");
    testutil::CapturedLogger radu("RADU");
    const std::size_t threadsBefore = threadCount();
    const auto start = Clock::now();
    EXPECT_EQ(t->tunnel.CreateChannel(endpointInfo(names, silent.port(), {L"localhost"})),
              E_PROXY_TS_CONNECTFAILED_CODE);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(t->state(), TunnelState::AUTHORIZED);
    EXPECT_EQ(radu->countStartingWith("Error connecting to destination TS Server ("), names.size() + 1);
    EXPECT_TRUE(radu->contains("the channel's deadline of 500 ms has passed"));
    EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace kwq::testing
