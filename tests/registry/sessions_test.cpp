// Session bookkeeping (active tunnels, user and resource sessions) and the
// statistics record of one virtual connection.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "registry/registryfixture.h"

namespace kwq::testing {
namespace {

using SessionBookkeeping = ConnectionRegistry;
using SessionInfoRecord = ConnectionRegistry;

// The six context calls a step can make; the two active-tunnel operations use only the id, so
// their name is nullptr and their port 0.
enum class Op { AddUser, RemoveUser, AddResource, RemoveResource, AddActive, RemoveActive };

// One call on the shared context and the three counts it must leave; the counts are absolute, not
// deltas, so each case must start from an empty context.
struct Step {
    Op op;
    const wchar_t* name;  // user or target name
    std::uint32_t port;
    std::uint32_t id;
    std::size_t users;      // entries in the user sessions afterwards
    std::size_t resources;  // entries in the resource sessions afterwards
    std::int32_t total;     // active tunnels afterwards
};

// Steps run in order against the same context, and every case's last step expects 0, 0, 0, so the
// next case again starts empty.
struct Case {
    const char* title;
    std::vector<Step> steps;
};

// In "a1 with 23 and a12 with 3", "a1"+"23" and "a12"+"3" both give "a123", so the second add
// joins the first entry; removing a12:3 with id 1 leaves it with id 2, and only removing a1:23
// with id 2 empties it.
TEST_F(SessionBookkeeping, Cases) {
    const Case cases[] = {
        {"one user, two tunnels",
         {{Op::AddUser, L"LAB\\alice", 0, 1, 1, 0, 0},
          {Op::AddUser, L"LAB\\alice", 0, 2, 1, 0, 0},
          {Op::RemoveUser, L"LAB\\alice", 0, 1, 1, 0, 0},
          {Op::RemoveUser, L"LAB\\alice", 0, 2, 0, 0, 0}}},
        {"user names are compared exactly",
         {{Op::AddUser, L"LAB\\alice", 0, 1, 1, 0, 0},
          {Op::AddUser, L"lab\\alice", 0, 2, 2, 0, 0},
          {Op::RemoveUser, L"LAB\\ALICE", 0, 1, 2, 0, 0},
          {Op::RemoveUser, L"LAB\\alice", 0, 1, 1, 0, 0},
          {Op::RemoveUser, L"lab\\alice", 0, 2, 0, 0, 0}}},
        {"two users on the same host and port share one resource entry",
         {{Op::AddResource, L"host1", 3389, 1, 0, 1, 0},
          {Op::AddResource, L"host1", 3389, 2, 0, 1, 0},
          {Op::AddResource, L"host1", 3390, 3, 0, 2, 0},
          {Op::RemoveResource, L"host1", 3389, 1, 0, 2, 0},
          {Op::RemoveResource, L"host1", 3389, 2, 0, 1, 0},
          {Op::RemoveResource, L"host1", 3390, 3, 0, 0, 0}}},
        {"a1 with 23 and a12 with 3 share the key a123",
         {{Op::AddResource, L"a1", 23, 1, 0, 1, 0},
          {Op::AddResource, L"a12", 3, 2, 0, 1, 0},
          {Op::RemoveResource, L"a12", 3, 1, 0, 1, 0},
          {Op::RemoveResource, L"a1", 23, 2, 0, 0, 0}}},
        {"removing twice or removing the unknown is harmless",
         {{Op::AddUser, L"LAB\\bob", 0, 5, 1, 0, 0},
          {Op::AddResource, L"host1", 3389, 5, 1, 1, 0},
          {Op::AddActive, nullptr, 0, 5, 1, 1, 1},
          {Op::RemoveActive, nullptr, 0, 5, 1, 1, 0},
          {Op::RemoveUser, L"LAB\\bob", 0, 5, 0, 1, 0},
          {Op::RemoveResource, L"host1", 3389, 5, 0, 0, 0},
          {Op::RemoveActive, nullptr, 0, 5, 0, 0, 0},
          {Op::RemoveUser, L"LAB\\bob", 0, 5, 0, 0, 0},
          {Op::RemoveResource, L"host1", 3389, 5, 0, 0, 0},
          {Op::RemoveUser, L"LAB\\nobody", 0, 9, 0, 0, 0}}},
        {"an id added twice is recorded once",
         {{Op::AddActive, nullptr, 0, 7, 0, 0, 1},
          {Op::AddActive, nullptr, 0, 7, 0, 0, 1},  // AuthorizeTunnel, then CreateChannel
          {Op::AddActive, nullptr, 0, 8, 0, 0, 2},
          {Op::AddUser, L"LAB\\carol", 0, 7, 1, 0, 2},
          {Op::AddUser, L"LAB\\carol", 0, 7, 1, 0, 2},
          {Op::RemoveUser, L"LAB\\carol", 0, 7, 0, 0, 2},  // one removal clears it
          {Op::RemoveActive, nullptr, 0, 7, 0, 0, 1},
          {Op::RemoveActive, nullptr, 0, 7, 0, 0, 1},
          {Op::RemoveActive, nullptr, 0, 8, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        int n = 0;
        for (const auto& s : c.steps) {
            // The step index goes into any failure message, so a failure names both the case and
            // the step.
            SCOPED_TRACE(n++);
            switch (s.op) {
                case Op::AddUser: context.addUserSession(s.name, s.id); break;
                case Op::RemoveUser: context.removeUserSession(s.name, s.id); break;
                case Op::AddResource: context.addResourceSession(s.name, s.port, s.id); break;
                case Op::RemoveResource: context.removeResourceSession(s.name, s.port, s.id); break;
                case Op::AddActive: context.addActiveTunnel(s.id); break;
                case Op::RemoveActive: context.removeActiveTunnel(s.id); break;
            }
            // Checked after every step, so a removal that takes too much or too little fails at
            // that step.
            EXPECT_EQ(context.getUserSessionCount(), s.users);
            EXPECT_EQ(context.getResourceSessionCount(), s.resources);
            EXPECT_EQ(context.getTotalConnections(), s.total);
        }
    }
}

// A tunnel that ends by its close operation and then by the destruction of
// its virtual connection is removed once; the later removals find nothing
// and do not touch another tunnel's entries.
TEST_F(SessionBookkeeping, TunnelEntriesGoOnceWhenTheConnectionEnds) {
    // Tunnel 61 fills the connection's own tunnel record; tunnel 62 gets its entries under the
    // same user, host and port directly, so a removal keyed only by name would take them too.
    const auto cookie = makeCookie(0x11);
    auto vc = context.getOrCreateVirtualConnection(cookie, L"S-1");
    fillTunnel(*vc, 61, L"LAB\\alice", {L"host1"}, 3389);
    context.addUserSession(L"LAB\\alice", 62);
    context.addResourceSession(L"host1", 3389, 62);
    context.addActiveTunnel(62);

    // Once tunnel 61 is removed, total 1 is tunnel 62 alone.
    removeTunnelEntries(context, vc->rpcProxy.tunnelRecord());  // CloseTunnel
    EXPECT_EQ(context.getTotalConnections(), 1);
    vc.reset();
    // The destruction's removal must find nothing: all three counts still show only tunnel 62.
    context.removeVirtualConnection(cookie);  // the destruction removes again
    EXPECT_EQ(context.getTotalConnections(), 1);
    EXPECT_EQ(context.getUserSessionCount(), 1u);
    EXPECT_EQ(context.getResourceSessionCount(), 1u);

    // Removes tunnel 62's entries so this test leaves none behind.
    context.removeActiveTunnel(62);
    context.removeUserSession(L"LAB\\alice", 62);
    context.removeResourceSession(L"host1", 3389, 62);
}

// The connection limit: a tunnel is entered only while a place is free;
// the check and the entry are one step, so admissions from many threads at
// once fill the limit exactly.
TEST_F(SessionBookkeeping, TunnelAdmissionsKeepTheConnectionLimit) {
    // Saved and restored at the end, since the limit lives in the shared context.
    const std::int32_t limit = context.getMaxConnections();
    // A limit of zero or below refuses any new tunnel.
    context.setMaxConnections(0);
    EXPECT_TRUE(context.connectionLimitReached());
    EXPECT_FALSE(context.admitActiveTunnel(900));
    context.setMaxConnections(-1);
    EXPECT_FALSE(context.admitActiveTunnel(900));
    context.setMaxConnections(2);
    EXPECT_FALSE(context.connectionLimitReached());
    EXPECT_TRUE(context.admitActiveTunnel(900));
    EXPECT_TRUE(context.admitActiveTunnel(900));  // active already: no second entry
    EXPECT_EQ(context.getTotalConnections(), 1);
    EXPECT_TRUE(context.admitActiveTunnel(901));
    EXPECT_TRUE(context.connectionLimitReached());
    // Two places, both taken: a third id is refused while 900 and 901 are still active.
    EXPECT_FALSE(context.admitActiveTunnel(902));
    EXPECT_TRUE(context.admitActiveTunnel(901));  // a tunnel already counted stays admitted
    // Frees both places before the threaded part counts from zero.
    context.removeActiveTunnel(900);
    context.removeActiveTunnel(901);

    // 16 threads of 8 ids each give 128 distinct ids, 1000 to 1127, against a limit of 20; if the
    // check and the entry were separate steps, more than 20 could be admitted.
    constexpr int kThreads = 16;
    constexpr int kEach = 8;
    context.setMaxConnections(20);
    // Every thread spins until go is set, so all start admitting at about the same time.
    std::atomic<bool> go{false};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                if (context.admitActiveTunnel(static_cast<std::uint32_t>(1000 + t * kEach + i))) ++admitted;
        });
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 20);
    EXPECT_EQ(context.getTotalConnections(), 20);
    // All 128 ids are removed, the refused ones too, since removing an unknown id does nothing.
    for (std::uint32_t id = 1000; id < 1000 + kThreads * kEach; ++id) context.removeActiveTunnel(id);
    context.setMaxConnections(limit);
}

// Tunnel ids go on over the process and never hand out 0.
TEST_F(SessionBookkeeping, TunnelIdsCountUp) {
    // Only consecutive calls are compared, since earlier tests in the process may already have
    // taken ids.
    const std::uint32_t first = context.takeNextTunnelId();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(context.takeNextTunnelId(), first + 1);
}

TEST_F(SessionInfoRecord, FilledTunnel) {
    namespace pt = boost::posix_time;
    const auto cookie = makeCookie(0x21);
    auto vc = context.getOrCreateVirtualConnection(cookie, L"S-1");
    auto& tunnel = vc->rpcProxy.tunnelRecord();
    // Above 2^31, so connectionID must show it as an unsigned decimal, not a negative one.
    tunnel.tunnelId = 4000000001u;
    tunnel.setIdentity(L"LAB\\alice", {L"LAB\\Gateway Users"});
    tunnel.setClientAddress(L"::ffff:192.0.2.7");
    tunnel.setResource({L"host1", L"host2"}, 3389);
    const pt::ptime now = pt::second_clock::universal_time();
    tunnel.setStartTime(now - pt::seconds(90));
    tunnel.setLastRequestTime(now - pt::seconds(30));
    tunnel.state = TunnelState::PIPE_RUNNING;
    // 5000000000 needs more than 32 bits, so byteSent must keep the full count.
    vc->rpcProxy.addBytesSent(5000000000ull);
    vc->rpcProxy.addBytesReceived(1234);

    const SessionInfo info = vc->makeSessionInfo();
    // Taking the cookie as sixteen bytes from 0x21 to 0x30: the first three groups are in reverse
    // byte order (21 22 23 24 becomes 24232221) and the last two in order.
    EXPECT_EQ(info.connectionCookie, L"24232221-2625-2827-292a-2b2c2d2e2f30");
    EXPECT_EQ(info.connectionID, L"4000000001");
    // Stays empty even though the user name is set.
    EXPECT_EQ(info.userID, L"");
    EXPECT_EQ(info.userName, L"LAB\\alice");
    EXPECT_EQ(info.clientIP, L"::ffff:192.0.2.7");
    // Of the two resource names, only the first is reported.
    EXPECT_EQ(info.targetComputer, L"host1");
    EXPECT_EQ(info.port, 3389);
    EXPECT_EQ(info.protocol, 0);
    EXPECT_EQ(info.byteSent, 5000000000ull);
    EXPECT_EQ(info.bytesReceived, 1234u);
    // PIPE_RUNNING shows as 5; a tunnel not yet created shows as 1.
    EXPECT_EQ(info.tunnelState, 5);
    const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // The start time in whole seconds since 1970.
    EXPECT_EQ(info.connectedOn, (now - pt::seconds(90) - epoch).total_seconds());
    // A Unix time.
    EXPECT_NEAR(static_cast<double>(info.connectedOn), static_cast<double>(std::time(nullptr) - 90), 3.0);
    // Whole-second clock: the durations lie between the set value and a few seconds more.
    EXPECT_GE(info.connectionDuration, 90 * 1000000LL);
    // Durations are in microseconds; because second_clock has whole-second steps, they are whole
    // multiples of 1000000.
    EXPECT_LE(info.connectionDuration, 95 * 1000000LL);
    EXPECT_GE(info.inactiveDuration, 30 * 1000000LL);
    EXPECT_LE(info.inactiveDuration, 35 * 1000000LL);
    EXPECT_EQ(info.connectionDuration % 1000000, 0);
}

// A fresh connection whose tunnel has no id, identity, resource, times or traffic yet: every field
// keeps its zero or empty value.
TEST_F(SessionInfoRecord, TunnelNotCreatedYet) {
    auto vc = context.getOrCreateVirtualConnection(makeCookie(0x31), L"S-1");
    const SessionInfo info = vc->makeSessionInfo();
    EXPECT_EQ(info.connectionID, L"0");
    EXPECT_EQ(info.connectedOn, 0);
    EXPECT_EQ(info.connectionDuration, 0);
    EXPECT_EQ(info.inactiveDuration, 0);
    EXPECT_EQ(info.targetComputer, L"");
    EXPECT_EQ(info.userName, L"");
    EXPECT_EQ(info.clientIP, L"");
    EXPECT_EQ(info.port, 0);
    EXPECT_EQ(info.byteSent, 0u);
    EXPECT_EQ(info.tunnelState, 1);

    // A start time but no request yet: only the inactivity stays 0.
    vc->rpcProxy.tunnelRecord().setStartTime(boost::posix_time::second_clock::universal_time());
    const SessionInfo started = vc->makeSessionInfo();
    // The start time is a current Unix time, not 0.
    EXPECT_GT(started.connectedOn, 1600000000);
    EXPECT_GE(started.connectionDuration, 0);
    // No last request time is set, so the inactivity is still reported as 0.
    EXPECT_EQ(started.inactiveDuration, 0);
}

}  // namespace
}  // namespace kwq::testing
