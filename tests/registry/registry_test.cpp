// The registry of virtual connections: cookie texts, find or create, close
// and remove by cookie, the service stop, aborts and disconnects, the
// session snapshot (also while connections come and go on other threads),
// the deadline for the second channel and the end of a connection's
// processing thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "appcontext/strangerplaces.h"
#include "platform/system.h"
#include "registry/registryfixture.h"
#include "rpc/rpcconnector.h"
#include "testutil/accountstore.h"

namespace kwq::testing {
namespace {

TEST(CookieText, GuidAndHexForms) {
    Cookie ascending{};
    for (std::size_t i = 0; i < 16; ++i) ascending[i] = static_cast<std::uint8_t>(i * 0x11);
    Cookie zeros{};
    Cookie ones;
    ones.fill(0xff);
    const struct {
        Cookie cookie;
        const wchar_t* text;
    } cookies[] = {
        {ascending, L"33221100-5544-7766-8899-aabbccddeeff"},
        {zeros, L"00000000-0000-0000-0000-000000000000"},
        {ones, L"ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {makeCookie(0x01), L"04030201-0605-0807-090a-0b0c0d0e0f10"},
    };
    for (const auto& c : cookies) {
        EXPECT_EQ(AppContextTsGateway::cookieToString(c.cookie), c.text);
        EXPECT_EQ(guidToString(c.cookie.data()), c.text);
    }

    const struct {
        std::uint32_t value;
        int width;
        const wchar_t* text;
    } hex[] = {
        {0, 2, L"00"},
        {0xa, 2, L"0a"},
        {0xab, 2, L"ab"},
        {0x1234, 2, L"1234"},
        {0x1, 8, L"00000001"},
        {0xdeadbeef, 8, L"deadbeef"},
        {0xdeadbeef, 4, L"deadbeef"},
        {0xABCDEF, 0, L"abcdef"},
        {0, 0, L"0"},
        {0xffffffff, 10, L"00ffffffff"},
    };
    for (const auto& h : hex) {
        EXPECT_EQ(AppContextTsGateway::formatHex(h.value, h.width), h.text) << h.value << "/" << h.width;
        EXPECT_EQ(toHexString(h.value, h.width), h.text) << h.value << "/" << h.width;
    }
}

// The last holder of a virtual connection may let go on an I/O thread (a
// delivery on its channel that ends after the registry let go): the
// destruction, which joins the connection's threads, never holds up that
// thread, even while the processing thread is busy.
TEST_F(ConnectionRegistry, TheLastReleaseOnAnIoThreadLeavesThatThreadFree) {
    const Cookie cookie = makeCookie(0x71);
    auto vc = context.getOrCreateVirtualConnection(cookie, L"S-1");
    std::promise<void> busy;
    auto stayBusy = busy.get_future().share();
    boost::asio::post(*vc->processingIo, [stayBusy] { stayBusy.wait_for(20s); });
    context.removeVirtualConnection(cookie);
    auto returned = std::make_shared<std::promise<void>>();
    auto done = returned->get_future();
    boost::asio::post(context.getIoService(), [held = std::move(vc), returned]() mutable {
        held.reset();  // the last owner
        returned->set_value();
    });
    EXPECT_EQ(done.wait_for(3s), std::future_status::ready)
        << "the I/O thread waited for the connection's threads";
    busy.set_value();
}

// The process's exit with releases handed to the reaper: the connections
// the check below waits for, and the threads there were before the context.
struct ReleasedAtExit {
    std::size_t threadsBefore = 0;
    std::vector<std::weak_ptr<VirtualConnection>> connections;
};
ReleasedAtExit releasedAtExit;

// Runs after the context's end (registered before the context was built):
// the exit status tells the test what it found.
void checkAfterTheContextsEnd() {
    std::size_t open = 0;
    for (const auto& connection : releasedAtExit.connections) open += !connection.expired();
    // A joined thread may take a moment to leave /proc.
    const bool threadsGone = eventually([] { return threadCount() <= releasedAtExit.threadsBefore; });
    if (open == 0 && threadsGone) return;  // the exit goes on, with status 0
    std::fprintf(stderr, "after the context's end: %zu connections still open, %zu threads, %zu before\n", open,
                 threadCount(), releasedAtExit.threadsBefore);
    std::_Exit(3);
}

// In a process of its own: builds the context, hands it two releases on an
// I/O thread, the first of which waits for its busy processing thread, and
// exits at once.
[[noreturn]] void handTheReaperReleasesAndExit() {
    releasedAtExit.threadsBefore = threadCount();
    std::atexit(checkAfterTheContextsEnd);
    auto& context = AppContextTsGateway::getInstance();
    if (threadCount() != releasedAtExit.threadsBefore + 1) {
        std::fprintf(stderr, "the context's start left %zu threads, %zu before: the reaper's does not run\n",
                     threadCount(), releasedAtExit.threadsBefore);
        std::_Exit(2);
    }
    context.getIoService().restart();
    auto work = boost::asio::make_work_guard(context.getIoService());
    std::thread io([&context] { context.getIoService().run(); });
    const Cookie busy = makeCookie(0x61), queued = makeCookie(0x62);
    for (const Cookie& cookie : {busy, queued})
        releasedAtExit.connections.push_back(context.getOrCreateVirtualConnection(cookie, L"S-1"));
    boost::asio::post(*releasedAtExit.connections.front().lock()->processingIo,
                      [] { std::this_thread::sleep_for(500ms); });
    std::promise<void> released;
    boost::asio::post(context.getIoService(), [&] {
        context.closeVirtualConnection(busy);
        context.closeVirtualConnection(queued);
        released.set_value();
    });
    released.get_future().wait();
    work.reset();
    context.getIoService().stop();  // the connections' deadlines are still armed
    io.join();
    std::exit(0);
}

// The reaper, which closes the virtual connections released on an I/O
// thread, runs from the context's start, so that the gateway's threads are
// counted before any release; and the context's end at the process's exit
// first closes what was handed to it last, while everything the closing
// uses is still there, and leaves no thread behind.
TEST(ConnectionReaperDeathTest, RunsFromTheContextsStartAndItsEndClosesWhatItWasHandedLast) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(handTheReaperReleasesAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ConnectionRegistry, GetOrCreateTwiceGivesTheSameConnectionAndKeepsTheFirstOwner) {
    const auto cookie = makeCookie(0x10);
    CapturedLogger log("appcontext");
    auto first = context.getOrCreateVirtualConnection(cookie, L"S-1-5-21-1-2-3-1001");
    auto second = context.getOrCreateVirtualConnection(cookie, L"S-1-5-21-1-2-3-1002");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->ownerSid(), L"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(first->cookie, cookie);
    EXPECT_EQ(log->countStartingWith("creating virtual channel with cookie: " + toUtf8(cookieText(cookie))), 1u);
    EXPECT_EQ(log->countStartingWith("Got Virtual Connection"), 1u);
    EXPECT_EQ(context.virtualConnectionCount(), 1u);

    EXPECT_EQ(context.findVirtualConnection(cookie), first);
    EXPECT_EQ(log->countStartingWith("Got Virtual Connection"), 2u);
    EXPECT_EQ(context.findVirtualConnection(makeCookie(0x11)), nullptr);
    EXPECT_EQ(log->countStartingWith("Got Virtual Connection"), 2u);
}

TEST_F(ConnectionRegistry, RemoveAndCloseByCookie) {
    const auto a = makeCookie(0x20), b = makeCookie(0x30), other = makeCookie(0x40);
    auto vcA = context.getOrCreateVirtualConnection(a, L"S-1");
    auto vcB = context.getOrCreateVirtualConnection(b, L"S-1");
    context.getOrCreateVirtualConnection(other, L"S-1");

    // Remove only drops the entry.
    context.removeVirtualConnection(a);
    EXPECT_EQ(context.findVirtualConnection(a), nullptr);
    EXPECT_FALSE(vcA->rpcProxy.closing.load());
    context.removeVirtualConnection(a);  // nothing left to remove

    // Close shuts the connection down, then drops the entry.
    context.closeVirtualConnection(b);
    EXPECT_EQ(context.findVirtualConnection(b), nullptr);
    EXPECT_TRUE(vcB->rpcProxy.closing.load());
    EXPECT_TRUE(vcB->processingIo->stopped());
    EXPECT_TRUE(vcB->receivingIo->stopped());
    context.closeVirtualConnection(b);
    context.removeVirtualConnection(b);

    // Unknown cookies touch nothing.
    context.closeVirtualConnection(makeCookie(0x50));
    context.removeVirtualConnection(makeCookie(0x50));
    EXPECT_NE(context.findVirtualConnection(other), nullptr);
    EXPECT_EQ(context.virtualConnectionCount(), 1u);
}

TEST_F(ConnectionRegistry, CloseAllEmptiesTheRegistryAndThePendingConnectors) {
    std::vector<std::shared_ptr<VirtualConnection>> connections;
    for (std::uint8_t i = 0; i < 3; ++i)
        connections.push_back(context.getOrCreateVirtualConnection(makeCookie(0x60 + 0x10 * i), L"S-1"));

    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    auto first = std::make_shared<RpcConnector>(std::make_shared<HttpsConnection>(io, tls), context);
    auto second = std::make_shared<RpcConnector>(std::make_shared<HttpsConnection>(io, tls), context);
    context.addPendingConnector(first);
    context.addPendingConnector(second);
    context.addPendingConnector(second);
    EXPECT_EQ(context.pendingConnectorCount(), 3u);

    // removeConnector takes out every element of that connector.
    context.removeConnector(second);
    EXPECT_EQ(context.pendingConnectorCount(), 1u);
    context.removeConnector(second);
    EXPECT_EQ(context.pendingConnectorCount(), 1u);
    context.addPendingConnector(second);

    context.closeAllVirtualConnections();
    EXPECT_EQ(context.virtualConnectionCount(), 0u);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 1);
    for (const auto& vc : connections) {
        EXPECT_TRUE(vc->rpcProxy.closing.load());
        EXPECT_EQ(vc.use_count(), 1);  // the registry let go
    }
    context.closeAllVirtualConnections();  // an empty registry is fine
}

// Expects the tunnel to be torn down with its entries gone.
void expectAborted(VirtualConnection& vc) {
    auto& tunnel = vc.rpcProxy.tunnelRecord();
    EXPECT_EQ(tunnel.state.load(), TunnelState::TORN_DOWN);
    EXPECT_TRUE(tunnel.statisticsRemoved.load());
}

void expectUntouched(VirtualConnection& vc) {
    auto& tunnel = vc.rpcProxy.tunnelRecord();
    EXPECT_EQ(tunnel.state.load(), TunnelState::PIPE_RUNNING);
    EXPECT_FALSE(tunnel.statisticsRemoved.load());
    EXPECT_FALSE(vc.rpcProxy.closing.load());
}

TEST_F(ConnectionRegistry, AbortAllTunnelsTearsDownEveryTunnelAndKeepsTheEntries) {
    auto a = context.getOrCreateVirtualConnection(makeCookie(0x01), L"S-1");
    auto b = context.getOrCreateVirtualConnection(makeCookie(0x02), L"S-2");
    auto c = context.getOrCreateVirtualConnection(makeCookie(0x03), L"S-2");  // no tunnel yet
    fillTunnel(*a, 11, L"LAB\\alice", {L"host1"}, 3389);
    fillTunnel(*b, 12, L"LAB\\bob", {}, 3389);
    EXPECT_EQ(context.getTotalConnections(), 2);
    EXPECT_EQ(context.getUserSessionCount(), 2u);
    EXPECT_EQ(context.getResourceSessionCount(), 1u);

    context.abortAllTunnels();
    expectAborted(*a);
    expectAborted(*b);
    expectAborted(*c);
    EXPECT_EQ(context.getTotalConnections(), 0);
    EXPECT_EQ(context.getUserSessionCount(), 0u);
    EXPECT_EQ(context.getResourceSessionCount(), 0u);
    EXPECT_EQ(context.virtualConnectionCount(), 3u);
    EXPECT_FALSE(a->rpcProxy.closing.load());  // the connection stays open
}

TEST_F(ConnectionRegistry, DisconnectSessionMatchesTheExactCookieTextOnly) {
    const auto cookieA = makeCookie(0xa0), cookieB = makeCookie(0xb0);
    auto a = context.getOrCreateVirtualConnection(cookieA, L"S-1");
    auto b = context.getOrCreateVirtualConnection(cookieB, L"S-1");
    fillTunnel(*a, 31, L"LAB\\alice", {L"host1"}, 3389);
    fillTunnel(*b, 32, L"LAB\\alice", {L"host2"}, 3389);

    std::wstring upper = cookieText(cookieA);
    for (auto& ch : upper) ch = static_cast<wchar_t>(std::towupper(ch));
    for (const std::wstring& miss : {upper, L"{" + cookieText(cookieA) + L"}", cookieText(cookieA).substr(1),
                                     cookieText(makeCookie(0xc0)), std::wstring()}) {
        context.disconnectSession(miss);
        expectUntouched(*a);
        expectUntouched(*b);
    }
    EXPECT_EQ(context.getTotalConnections(), 2);

    context.disconnectSession(cookieText(cookieA));
    expectAborted(*a);
    expectUntouched(*b);
    EXPECT_EQ(context.getTotalConnections(), 1);
    EXPECT_EQ(context.getUserSessionCount(), 1u);  // b's id is still under the user
    EXPECT_EQ(context.getResourceSessionCount(), 1u);
    EXPECT_EQ(context.virtualConnectionCount(), 2u);
}

// The machine's account store with the given text for the scope; the
// text before comes back afterwards.
class ScopedAccountStore {
public:
    explicit ScopedAccountStore(const std::string& text) : file_(MachineEnvironment::root() / "etc/kwqgateway/accounts") {
        if (std::filesystem::exists(file_)) {
            std::ifstream in(file_);
            before_ = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        testutil::writeAccountStore(MachineEnvironment::root(), text);
    }
    ~ScopedAccountStore() {
        if (before_)
            testutil::writeAccountStore(MachineEnvironment::root(), *before_);
        else
            std::filesystem::remove(file_);
    }

private:
    std::filesystem::path file_;
    std::optional<std::string> before_;
};

std::wstring lowerCase(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// disconnectUser ends every tunnel of the account that the name names, in
// each form a logon takes for it, and no tunnel of another account; a name
// that matches no tunnel is logged as such.
TEST_F(ConnectionRegistry, DisconnectUserEndsTheTunnelsOfTheAccountInEveryFormOfItsName) {
    ScopedAccountStore store(testutil::accountLine(".\\alice", L"Alice-Pw1") + testutil::accountLine("LAB\\carol", L"x") +
                             testutil::accountLine("CORP\\dave", L"x") + testutil::accountLine(".\\bob", L"x") +
                             testutil::accountLine("LAB\\bob", L"x"));
    // Tunnel records hold DOMAIN\name as the store spells it, the computer
    // name for ".".
    const std::wstring computer = fromUtf8(platform::computerName());
    const std::wstring alice = computer + L"\\alice";
    const struct {
        const char* what;
        std::wstring name;
        std::wstring owner;  // of the two tunnels that must end
    } cases[] = {
        {"name alone", L"alice", alice},
        {"name alone in upper case", L"ALICE", alice},
        {"dot for the computer", L".\\alice", alice},
        {"dot, other case", L".\\AlIcE", alice},
        {"computer name as the record has it", alice, alice},
        {"computer name in lower case", lowerCase(computer) + L"\\alice", alice},
        {"another domain in other case", L"lab\\CAROL", L"LAB\\carol"},
        {"the only account of the name, in another domain", L"dave", L"CORP\\dave"},
        {"an account gone from the store since its logon", L"lab\\erin", L"LAB\\erin"},
        {"the computer's bob, not the domain's", L"bob", computer + L"\\bob"},
    };
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(eventually([&] { return context.getTotalConnections() == 0; }));
        auto mine1 = context.getOrCreateVirtualConnection(makeCookie(0x01), L"S-1");
        auto other = context.getOrCreateVirtualConnection(makeCookie(0x02), L"S-2");
        auto mine2 = context.getOrCreateVirtualConnection(makeCookie(0x03), L"S-1");
        auto domainBob = context.getOrCreateVirtualConnection(makeCookie(0x04), L"S-3");
        fillTunnel(*mine1, ++id, c.owner, {L"host1"}, 3389);
        fillTunnel(*other, ++id, c.owner == alice ? L"LAB\\carol" : alice, {L"host1"}, 3389);
        fillTunnel(*mine2, ++id, c.owner, {L"host2"}, 3390);
        fillTunnel(*domainBob, ++id, L"LAB\\bob", {}, 3389);

        CapturedLogger log("appcontext");
        context.disconnectUser(c.name);
        expectAborted(*mine1);
        expectAborted(*mine2);
        expectUntouched(*other);
        expectUntouched(*domainBob);
        EXPECT_EQ(context.getTotalConnections(), 2);
        EXPECT_EQ(context.getUserSessionCount(), 2u);
        EXPECT_EQ(log->countStartingWith("disconnectUser: ended 2 tunnel(s) of the account "), 1u);
        EXPECT_EQ(context.virtualConnectionCount(), 4u);  // the connections stay open
        context.closeAllVirtualConnections();
        drainIo();
        for (auto* vc : {&mine1, &other, &mine2, &domainBob}) vc->reset();
    }

    // Names that match no open tunnel end nothing and say so.
    auto a = context.getOrCreateVirtualConnection(makeCookie(0x11), L"S-1");
    auto b = context.getOrCreateVirtualConnection(makeCookie(0x12), L"S-2");
    fillTunnel(*a, ++id, alice, {L"host1"}, 3389);
    fillTunnel(*b, ++id, L"LAB\\carol", {L"host1"}, 3389);
    for (const std::wstring& miss : {std::wstring(L"LAB\\alice"), std::wstring(L"alice "), std::wstring(L""),
                                    std::wstring(L"\\"), std::wstring(L".\\"), std::wstring(L"carol2"),
                                    lowerCase(computer) + L"x\\alice", std::wstring(L"erin")}) {
        SCOPED_TRACE(toUtf8(miss));
        CapturedLogger log("appcontext");
        context.disconnectUser(miss);
        expectUntouched(*a);
        expectUntouched(*b);
        EXPECT_TRUE(log->contains("disconnectUser: the name " + toUtf8(miss) +
                                  " matches no open tunnel; nothing was ended"));
    }
}

TEST_F(ConnectionRegistry, SessionSnapshotHasOneRecordPerEntryInKeyOrder) {
    EXPECT_TRUE(context.getSessionSnapshot().empty());

    const auto late = makeCookie(0xe0), early = makeCookie(0x05);
    auto l = context.getOrCreateVirtualConnection(late, L"S-1");
    auto e = context.getOrCreateVirtualConnection(early, L"S-1");
    fillTunnel(*l, 41, L"LAB\\alice", {L"host1"}, 3389);
    const auto sessions = context.getSessionSnapshot();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].connectionCookie, cookieText(early));
    EXPECT_EQ(sessions[0].connectionID, L"0");
    EXPECT_EQ(sessions[1].connectionCookie, cookieText(late));
    EXPECT_EQ(sessions[1].connectionID, L"41");
    EXPECT_EQ(sessions[1].userName, L"LAB\\alice");
    EXPECT_EQ(sessions[1].targetComputer, L"host1");
}

// Admin threads take snapshots and disconnect users while the server thread
// side creates, fills, closes and removes connections. Run under the
// sanitizers, this shows that the record's texts and the totals are read and
// written safely and that nothing is joined under the registry's lock.
TEST_F(ConnectionRegistry, SnapshotsAndDisconnectsRaceWithConnectionsComingAndGoing) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> snapshots{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const auto cookie = makeCookie(static_cast<std::uint8_t>(0x10 * t + i));
                auto vc = context.getOrCreateVirtualConnection(cookie, L"S-1");
                auto& tunnel = vc->rpcProxy.tunnelRecord();
                const auto id = static_cast<std::uint32_t>(100 * (t + 1) + i);
                tunnel.setClientAddress(L"::ffff:192.0.2." + std::to_wstring(i));
                fillTunnel(*vc, id, t == 0 ? L"LAB\\alice" : L"LAB\\bob", {L"host" + std::to_wstring(i)}, 3389);
                tunnel.setStartTime(boost::posix_time::second_clock::universal_time());
                tunnel.setLastRequestTime(boost::posix_time::second_clock::universal_time());
                vc->rpcProxy.addBytesSent(10);
                vc->rpcProxy.addBytesReceived(20);
                if (i % 2 == 0)
                    context.closeVirtualConnection(cookie);
                else
                    context.removeVirtualConnection(cookie);
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                if (t == 2) {
                    context.disconnectUser(L"LAB\\alice");
                } else {
                    for (const auto& session : context.getSessionSnapshot()) {
                        EXPECT_EQ(session.connectionCookie.size(), 36u);
                    }
                }
                ++snapshots;
            }
        });
    }
    for (int t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
    EXPECT_GT(snapshots.load(), 0u);
    EXPECT_EQ(context.virtualConnectionCount(), 0u);
    drainIo();
    EXPECT_EQ(context.getTotalConnections(), 0);
    EXPECT_EQ(context.getUserSessionCount(), 0u);
    EXPECT_EQ(context.getResourceSessionCount(), 0u);
}

TEST_F(ConnectionRegistry, ConnectionWithoutSecondChannelIsClosedAtTheDeadline) {
    context.setSecondChannelTimeout(100ms);
    const auto lone = makeCookie(0x70);
    auto vc = context.getOrCreateVirtualConnection(lone, L"S-1");
    context.setSecondChannelTimeout(30000ms);
    const auto patient = makeCookie(0x80);
    context.getOrCreateVirtualConnection(patient, L"S-1");

    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(lone) == nullptr; }));
    // The close follows the entry's removal, on the deadline's thread.
    EXPECT_TRUE(eventually([&] { return vc->rpcProxy.closing.load(); }));
    EXPECT_TRUE(eventually([&] { return vc->processingIo->stopped(); }));
    EXPECT_NE(context.findVirtualConnection(patient), nullptr);

    // A deadline that passes after its connection went does nothing.
    context.setSecondChannelTimeout(50ms);
    context.getOrCreateVirtualConnection(makeCookie(0x90), L"S-1");
    context.removeVirtualConnection(makeCookie(0x90));
    std::this_thread::sleep_for(150ms);
    drainIo();
    EXPECT_NE(context.findVirtualConnection(patient), nullptr);
}

// Connections that have not authenticated hold a bounded number of places:
// each newcomer beyond them closes the one that has waited longest, and a
// connection that authenticated no longer counts nor gives way to them.
TEST_F(ConnectionRegistry, ConnectionsWithoutCredentialsGiveWayOldestFirstBeyondTheirPlaces) {
    context.setStrangerPlaces(3);
    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    std::vector<std::shared_ptr<RpcConnector>> connectors;
    const auto add = [&] {
        connectors.push_back(std::make_shared<RpcConnector>(std::make_shared<HttpsConnection>(io, tls), context));
        context.addPendingConnector(connectors.back());
    };
    const auto closing = [&] {
        std::vector<bool> closed;
        for (const auto& c : connectors) closed.push_back(c->connection->isClosing());
        return closed;
    };
    for (int i = 0; i < 3; ++i) add();
    EXPECT_EQ(closing(), (std::vector<bool>{false, false, false}));
    add();
    add();
    EXPECT_EQ(closing(), (std::vector<bool>{true, true, false, false, false}));
    EXPECT_EQ(context.strangerCount(), 3u);
    EXPECT_EQ(context.pendingConnectorCount(), 3u);

    // The oldest left authenticates: the next newcomers pass it by.
    context.connectorAuthenticated(connectors[2]);
    EXPECT_EQ(context.strangerCount(), 2u);
    add();
    add();
    EXPECT_EQ(closing(), (std::vector<bool>{true, true, false, true, false, false, false}));
    EXPECT_EQ(context.strangerCount(), 3u);
    EXPECT_EQ(context.pendingConnectorCount(), 4u);

    // Descriptor pressure takes those without credentials first.
    context.shedOldestPendingConnections(3);
    EXPECT_EQ(closing(), (std::vector<bool>{true, true, false, true, true, true, true}));
    context.shedOldestPendingConnections(1);
    EXPECT_TRUE(connectors[2]->connection->isClosing());
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

// Connections accepted from given loopback addresses, each with its
// connector and started as the listener starts it (its TLS handshake posted
// to an I/O service that never runs): through the registry's places, or
// only made for a StrangerPlaces of the test's own.
class StrangersByAddress {
public:
    explicit StrangersByAddress(AppContextTsGateway& context, bool registered = true)
        : context_(context), registered_(registered) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
    }
    // A new connection from `source`; its index.
    std::size_t add(const std::string& source) {
        auto& client = clients_.emplace_back(io_);
        client.open(boost::asio::ip::tcp::v4());
        client.bind({boost::asio::ip::make_address(source), 0});
        client.connect(acceptor_.local_endpoint());
        auto connection = std::make_shared<HttpsConnection>(io_, tls_);
        acceptor_.accept(connection->socket());
        connectors_.push_back(std::make_shared<RpcConnector>(connection, context_));
        if (registered_)
            connectors_.back()->start();
        else
            connection->start();
        return connectors_.size() - 1;
    }
    HttpsConnection& connection(std::size_t i) { return *connectors_[i]->connection; }
    const std::shared_ptr<RpcConnector>& connector(std::size_t i) { return connectors_[i]; }
    std::size_t size() const { return connectors_.size(); }
    // The peer of connection `i` sends a byte, which waits unread in the
    // gateway's queue (nobody runs the connection's reads).
    void send(std::size_t i) {
        boost::asio::write(clients_[i], boost::asio::buffer("\x16", 1));
        ASSERT_TRUE(eventually([&] { return connection(i).socket().available() > 0; }));
    }
    // The indexes of the connections closed to make room.
    std::vector<std::size_t> closed() const {
        std::vector<std::size_t> closed;
        for (std::size_t i = 0; i < connectors_.size(); ++i)
            if (connectors_[i]->connection->isClosing()) closed.push_back(i);
        return closed;
    }

private:
    AppContextTsGateway& context_;
    const bool registered_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::deque<boost::asio::ip::tcp::socket> clients_;
    std::vector<std::shared_ptr<RpcConnector>> connectors_;
};

// The rule that chooses which connection without credentials gives way to
// a newcomer, row by row: what the places hold (source address, accept,
// whether the peer sent bytes, its last completed step, whether it is
// closing already) and which one gives way, and why. Times are
// milliseconds after the first accept of the row; a row's newcomer fills
// the last place.
TEST_F(ConnectionRegistry, TheConnectionThatGivesWayIsChosenByWhatItsAddressHoldsAndHowFarItGot) {
    using Reason = StrangerPlaces::Reason;
    constexpr int kNone = -1;
    static_assert(StrangerPlaces::kSilentSpared == 8 && StrangerPlaces::kCrowd == 8, "the rows count with 8");
    struct Held {
        std::string source;  // "...*": the copies from ...1, ...2 and on
        int count;     // this many, each accepted (and stepping) 1 ms after the one before
        int arrived;   // the accept of the first
        bool sent;     // its peer sent bytes (waiting unread) but completed no step
        int step;      // its last completed step (kNone: none)
        bool closing;  // closing already
    };
    struct Row {
        const char* what;
        std::vector<Held> held;
        std::string newcomer;
        int at;
        std::size_t givesWay;  // index in the order of `held`, copies counted
        Reason reason;
        bool crowd;
    };
    const Row rows[] = {
        {"peers that sent nothing give way before any that did, the oldest first, however long ago the "
         "others' last step",
         {{"127.0.0.2", 1, 0, false, 10, false}, {"127.1.0.*", 9, 20, false, kNone, false}},
         "127.1.1.1", 100, 1, Reason::Silent, false},
        {"while no more than eight that sent nothing came after it, one counts from its accept",
         {{"127.0.0.2", 1, 0, false, 10, false}, {"127.1.0.*", 8, 20, false, kNone, false}},
         "127.1.1.1", 100, 0, Reason::Stalled, false},
        {"and gives way by it",
         {{"127.0.0.2", 1, 0, false, 50, false}, {"127.1.0.*", 8, 20, false, kNone, false}},
         "127.1.1.1", 100, 1, Reason::Silent, false},
        {"bytes that wait unread are not silence",
         {{"127.0.0.2", 1, 0, true, kNone, false}, {"127.1.0.*", 9, 10, false, kNone, false}},
         "127.1.1.1", 100, 1, Reason::Silent, false},
        {"a peer that sent bytes but completed no step counts from its accept",
         {{"127.0.0.2", 1, 0, true, kNone, false}, {"127.0.0.3", 1, 10, false, 20, false}},
         "127.0.0.4", 100, 0, Reason::Stalled, false},
        {"a client whose first bytes are late counts from its accept",
         {{"127.0.0.2", 1, 0, false, 90, false}, {"127.0.0.3", 1, 95, false, kNone, false}},
         "127.0.0.4", 100, 0, Reason::Stalled, false},
        {"the newcomer never gives way at its own arrival",
         {{"127.0.0.2", 1, 0, false, 99, false}}, "127.0.0.3", 100, 0, Reason::Stalled, false},
        {"then the last completed step furthest back",
         {{"127.0.0.2", 1, 0, false, 80, false}, {"127.0.0.3", 1, 10, false, 40, false},
          {"127.0.0.4", 1, 20, false, 60, false}},
         "127.0.0.5", 100, 1, Reason::Stalled, false},
        {"by time, not by stage: a handshake that began after a dripper's ended outlasts it",
         {{"127.0.0.3", 1, 0, true, 50, false}, {"127.0.0.2", 1, 60, true, kNone, false}},
         "127.0.0.4", 100, 0, Reason::Stalled, false},
        {"a closing connection gives way first",
         {{"127.0.0.2", 1, 0, false, 10, false}, {"127.0.0.3", 1, 10, false, 95, true}},
         "127.0.0.4", 100, 1, Reason::Closing, false},
        {"a client's two channels and strangers at an address each: the strangers' oldest silent one",
         {{"127.0.0.2", 2, 0, false, 60, false}, {"127.1.0.1", 1, 10, true, kNone, false},
          {"127.1.1.*", 9, 20, false, kNone, false}},
         "127.1.2.1", 100, 3, Reason::Silent, false},
        {"a client's two channels and strangers at an address each that stepped later: equal terms",
         {{"127.0.0.2", 2, 0, false, 60, false}, {"127.1.0.1", 1, 10, false, 70, false},
          {"127.1.0.2", 1, 20, false, 80, false}},
         "127.1.0.3", 100, 0, Reason::Stalled, false},
        {"more than eight places at one address are a crowd: it gives way first, whatever it did",
         {{"127.0.0.3", 9, 0, false, 90, false}, {"127.0.0.2", 1, 50, false, kNone, false}},
         "127.0.0.4", 100, 0, Reason::Stalled, true},
        {"eight at one address are none",
         {{"127.0.0.3", 8, 0, false, 90, false}, {"127.0.0.2", 1, 50, false, kNone, false}},
         "127.0.0.4", 100, 8, Reason::Silent, false},
        {"within the crowd, the same order: its silent ones before its stalled ones",
         {{"127.0.0.3", 5, 0, false, 50, false}, {"127.0.0.3", 9, 10, false, kNone, false},
          {"127.0.0.2", 9, 30, false, kNone, false}},
         "127.0.0.3", 100, 5, Reason::Silent, true},
        {"a crowd's own newcomer: the crowd's furthest step back goes, not the newcomer",
         {{"127.0.0.3", 9, 0, false, 70, false}, {"127.0.0.2", 1, 50, false, 20, false}},
         "127.0.0.3", 100, 0, Reason::Stalled, true},
        {"of two crowds that hold as many, the furthest step back in either",
         {{"127.0.0.3", 9, 0, false, 90, false}, {"127.0.0.4", 9, 10, false, 70, false},
          {"127.0.0.2", 1, 50, false, 60, false}},
         "127.0.0.5", 100, 9, Reason::Stalled, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StrangersByAddress strangers(context, false);
        std::size_t places = 0;
        for (const auto& held : row.held) places += static_cast<std::size_t>(held.count);
        StrangerPlaces choice(places);
        const auto t0 = StrangerPlaces::Clock::now();
        const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
        for (const auto& held : row.held) {
            for (int k = 0; k < held.count; ++k) {
                std::string source = held.source;
                if (source.back() == '*') source = source.substr(0, source.size() - 1) + std::to_string(k + 1);
                const auto i = strangers.add(source);
                ASSERT_FALSE(choice.add(strangers.connector(i), at(held.arrived + k)));
                if (held.sent) strangers.send(i);
                if (held.step != kNone) strangers.connection(i).noteStep(at(held.step + k));
                if (held.closing) strangers.connection(i).close();
            }
        }
        const auto newcomer = strangers.add(row.newcomer);
        const auto given = choice.add(strangers.connector(newcomer), at(row.at));
        ASSERT_TRUE(given);
        ASSERT_NE(given->connector, strangers.connector(newcomer));
        std::size_t index = 0;
        while (index < strangers.size() && strangers.connector(index) != given->connector) ++index;
        EXPECT_EQ(index, row.givesWay);
        EXPECT_EQ(given->reason, row.reason);
        EXPECT_EQ(given->crowd, row.crowd);
        EXPECT_EQ(given->group, strangers.connector(index)->sourceGroup);
        EXPECT_EQ(choice.size(), places);
    }
}

// A client whose two channels log on at once holds two places at one
// address while strangers from many addresses hold one each: the client is
// no crowd, and strangers that sent nothing give way, each newcomer one,
// however fast they come, and also when descriptors run low. A client at
// the address of a crowd keeps its places there too, while the crowd's
// silent ones go.
TEST_F(ConnectionRegistry, AClientsTwoChannelsOutlastStrangersFromManyAddresses) {
    const struct {
        const char* what;
        std::function<std::string(int)> stranger;
    } rows[] = {
        {"an address each",
         [](int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }},
        {"the client's own address", [](int) { return std::string("127.0.0.2"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        context.setStrangerPlaces(32);
        StrangersByAddress strangers(context);
        int made = 0;
        for (; made < 30; ++made) strangers.add(row.stranger(made));
        std::vector<std::size_t> client;
        for (int channel = 0; channel < 2; ++channel) {
            client.push_back(strangers.add("127.0.0.2"));
            strangers.connection(client.back()).noteStep();  // its handshake
        }
        // 150 newcomers while the client waits for its next round trip.
        for (int i = 0; i < 150; ++i) strangers.add(row.stranger(made++));
        const auto closed = strangers.closed();
        for (const auto channel : client)
            EXPECT_EQ(std::count(closed.begin(), closed.end(), channel), 0) << "a channel gave way to the strangers";
        EXPECT_EQ(closed.size(), 150u);
        EXPECT_EQ(context.strangerCount(), 32u);
        // Its next step; then descriptors run low.
        for (const auto channel : client) strangers.connection(channel).noteStep();
        context.shedOldestPendingConnections(30);
        EXPECT_EQ(context.strangerCount(), 2u);
        for (const auto channel : client) EXPECT_FALSE(strangers.connection(channel).isClosing());
        context.shedOldestPendingConnections(100);
    }
    context.setStrangerPlaces(AppContextTsGateway::kStrangerPlaces);
}

// Strangers at one address, or at a few, each holding more than a client
// needs, give way among themselves: a client at another address keeps its
// place however many come after it, whatever it sent.
TEST_F(ConnectionRegistry, ConnectionsWithoutCredentialsGiveWayFromTheAddressThatHoldsTheMost) {
    const struct {
        const char* what;
        std::vector<const char*> flood;
    } rows[] = {
        {"one address", {"127.0.0.1"}},
        {"four addresses", {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        context.setStrangerPlaces(64);
        StrangersByAddress strangers(context);
        const auto client = strangers.add("127.0.0.2");
        std::vector<std::size_t> flood;
        for (int i = 0; i < 100; ++i) {
            flood.push_back(strangers.add(row.flood[i % row.flood.size()]));
            strangers.connection(flood.back()).noteStep();
        }
        const auto closed = strangers.closed();
        EXPECT_EQ(std::count(closed.begin(), closed.end(), client), 0) << "the client gave way to the flood";
        EXPECT_EQ(closed.size(), 37u);
        EXPECT_EQ(context.strangerCount(), 64u);
        // The flood's own oldest gave way: its newest hold the places.
        EXPECT_EQ(std::vector<std::size_t>(closed.begin(), closed.begin() + 3),
                  (std::vector<std::size_t>{flood[0], flood[1], flood[2]}));
        context.shedOldestPendingConnections(100);
    }
    context.setStrangerPlaces(AppContextTsGateway::kStrangerPlaces);
}

// A virtual connection whose tunnel was not admitted goes at its admission
// deadline; under descriptor pressure the oldest of those go first, and one
// with an admitted tunnel never goes, however old.
TEST_F(ConnectionRegistry, ConnectionsWithoutAnAdmittedTunnelEndAtTheDeadlineAndGiveWayOldestFirst) {
    const auto admit = [](const std::shared_ptr<VirtualConnection>& vc) {
        vc->rpcProxy.tunnelRecord().authorized = true;
    };
    context.setTunnelAdmissionTimeout(200ms);
    const auto idle = makeCookie(0x71);
    context.getOrCreateVirtualConnection(idle, L"S-1");
    const auto admitted = makeCookie(0x72);
    admit(context.getOrCreateVirtualConnection(admitted, L"S-1"));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(idle) == nullptr; }));
    std::this_thread::sleep_for(300ms);
    drainIo();
    EXPECT_NE(context.findVirtualConnection(admitted), nullptr);

    context.setTunnelAdmissionTimeout(60000ms);
    std::vector<VirtualConnection::Cookie> unadmitted;
    for (std::uint8_t i = 0; i < 3; ++i) {
        unadmitted.push_back(makeCookie(0xA0 + i));
        context.getOrCreateVirtualConnection(unadmitted.back(), L"S-2");
        std::this_thread::sleep_for(2ms);  // distinct ages
    }
    const auto present = [&] {
        std::vector<bool> found;
        for (const auto& cookie : unadmitted) found.push_back(context.findVirtualConnection(cookie) != nullptr);
        return found;
    };
    // Two connections' worth of descriptors: one virtual connection.
    context.shedOldestPendingConnections(2);
    EXPECT_EQ(present(), (std::vector<bool>{false, true, true}));
    context.shedOldestPendingConnections(100);
    EXPECT_EQ(present(), (std::vector<bool>{false, false, false}));
    EXPECT_NE(context.findVirtualConnection(admitted), nullptr) << "an admitted tunnel is never given up";
}

// The processing thread ends with the close and asks for the removal of its
// own cookie, which is gone by then; no other entry may be hit, also not one
// whose cookie is all zeros (the cookie of a tunnel that never started).
TEST_F(ConnectionRegistry, ProcessingThreadEndsOnCloseAndItsRemoveHitsNoOtherEntry) {
    const Cookie zero{};
    const auto cookie = makeCookie(0x21);
    context.getOrCreateVirtualConnection(zero, L"S-1");
    std::weak_ptr<boost::asio::io_context> processingIo;
    {
        auto vc = context.getOrCreateVirtualConnection(cookie, L"S-1");
        processingIo = vc->processingIo;
    }
    context.closeVirtualConnection(cookie);
    // The thread was joined and the connection destroyed: its service is gone.
    EXPECT_TRUE(processingIo.expired());
    drainIo();  // the posted remove has run
    EXPECT_EQ(context.findVirtualConnection(cookie), nullptr);
    EXPECT_NE(context.findVirtualConnection(zero), nullptr);

    // The same when the processing thread ends on its own (removed by cookie).
    const auto other = makeCookie(0x31);
    auto vc = context.getOrCreateVirtualConnection(other, L"S-1");
    vc->processingIo->stop();
    vc.reset();
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(other) == nullptr; }));
    EXPECT_NE(context.findVirtualConnection(zero), nullptr);
}

// The last owner may let go on the connection's own processing thread: its
// destruction must neither join that thread nor wait for it.
TEST_F(ConnectionRegistry, LastReferenceDroppedOnTheProcessingThread) {
    const auto cookie = makeCookie(0x41);
    auto vc = context.getOrCreateVirtualConnection(cookie, L"S-1");
    fillTunnel(*vc, 51, L"LAB\\alice", {L"host1"}, 3389);
    context.removeVirtualConnection(cookie);
    ASSERT_EQ(vc.use_count(), 1);

    std::weak_ptr<VirtualConnection> weak = vc;
    std::weak_ptr<boost::asio::io_context> processingIo = vc->processingIo;
    auto destroyed = std::make_shared<std::promise<bool>>();
    auto io = vc->processingIo;
    boost::asio::post(*io, [held = std::move(vc), destroyed, weak]() mutable {
        held.reset();  // the destructor runs here, on the processing thread
        destroyed->set_value(weak.expired());
    });
    io.reset();
    auto future = destroyed->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    // The detached thread ends once its handler returned and lets go of the service.
    EXPECT_TRUE(eventually([&] { return processingIo.expired(); }));
    drainIo();
    EXPECT_EQ(context.getTotalConnections(), 0);
    EXPECT_EQ(context.getUserSessionCount(), 0u);
}

// A handler on the processing thread that looks into the registry while
// another thread ends the connection: the end joins the processing thread,
// which only works when the registry's lock is not held meanwhile.
TEST_F(ConnectionRegistry, EndingAConnectionNeverJoinsUnderTheRegistryLock) {
    const struct {
        const char* title;
        void (*end)(AppContextTsGateway&, const Cookie&);
    } cases[] = {
        {"close", [](AppContextTsGateway& c, const Cookie& k) { c.closeVirtualConnection(k); }},
        {"close all", [](AppContextTsGateway& c, const Cookie&) { c.closeAllVirtualConnections(); }},
        {"remove, last reference", [](AppContextTsGateway& c, const Cookie& k) { c.removeVirtualConnection(k); }},
    };
    std::uint8_t next = 0x51;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto cookie = makeCookie(next++);
        std::promise<void> entered, go;
        auto goFuture = go.get_future().share();
        auto done = std::make_shared<std::promise<std::size_t>>();
        auto doneFuture = done->get_future();
        {
            auto vc = context.getOrCreateVirtualConnection(cookie, L"S-1");
            boost::asio::post(*vc->processingIo, [this, &entered, goFuture, done] {
                entered.set_value();
                goFuture.wait_for(10s);
                done->set_value(context.getSessionSnapshot().size() +
                                (context.findVirtualConnection(Cookie{}) ? 1 : 0));
            });
        }
        ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
        std::thread ender([&] { c.end(context, cookie); });
        std::this_thread::sleep_for(50ms);  // the ender is joining the processing thread by now
        go.set_value();
        const bool finished = doneFuture.wait_for(10s) == std::future_status::ready;
        if (!finished) {
            ADD_FAILURE() << "the processing thread could not take the registry's lock";
            std::abort();  // the ender cannot be joined
        }
        ender.join();
        drainIo();  // the ended thread's remove has run
        EXPECT_EQ(context.findVirtualConnection(cookie), nullptr);
    }
}

}  // namespace
}  // namespace kwq::testing
