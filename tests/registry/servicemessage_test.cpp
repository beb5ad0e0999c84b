// The service-message timer of the application context and its delivery
// onto the processing thread of every virtual connection, over real TLS
// channels: each registered tunnel's waiting call is answered once with
// the message, and nothing answers a tunnel that did not register or a
// message that is disabled or outside its window.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "appcontext/servicetime.h"
#include "registry/registryfixture.h"
#include "rpc/rpcproxyfixture.h"

namespace kwq::testing {
namespace {

using boost::posix_time::hours;
using boost::posix_time::seconds;

constexpr std::uint32_t kRegister = 1;

class ServiceMessageDelivery : public ConnectionRegistry {
protected:
    // One virtual connection of the context with both channels started,
    // its tunnel admitted.
    struct Client {
        std::unique_ptr<TestChannel> in, out;
        std::shared_ptr<VirtualConnection> vc;
    };

    void TearDown() override {
        ConnectionRegistry::TearDown();
        server.stop();
        context.setServiceMessageSettings(ServiceMessageSettings{});
    }

    std::unique_ptr<Client> open(std::uint8_t first) {
        auto client = std::make_unique<Client>();
        client->in = std::make_unique<TestChannel>(server);
        client->out = std::make_unique<TestChannel>(server);
        auto vc = context.getOrCreateVirtualConnection(testCookie(first), L"S-1-5-21-1-2-3-1001");
        vc->rpcProxy.setInChannel(client->in->connection, testCookie(first + 1), 0x40000000, 300000,
                                  testCookie(first + 2), vc);
        vc->rpcProxy.setOutChannel(client->out->connection, testCookie(first + 3), 65536, vc);
        EXPECT_TRUE(vc->startIfComplete());
        const auto a3 = rts::connA3(), c2 = rts::connC2(rts::kReceiveWindowSize);
        EXPECT_EQ(client->out->read(kOutChannelHeader.size() + a3.size() + c2.size()).size(),
                  kOutChannelHeader.size() + a3.size() + c2.size());
        vc->rpcProxy.tunnelRecord().authorized = true;
        vc->rpcProxy.tunnelRecord().state = TunnelState::AUTHORIZED;
        client->vc = std::move(vc);
        return client;
    }

    // The message's window relative to now, and the context's timer armed
    // for it; returns once the arming ran (its fan-out is posted then).
    void arm(bool enabled, std::uint32_t id, boost::posix_time::time_duration startFromNow,
             boost::posix_time::time_duration endFromNow, const std::wstring& text = L"Maintenance at 22:00") {
        const auto now = utcNowSeconds();
        context.setServiceMessageSettings(ServiceMessageSettings{enabled, text, id, now + startFromNow, now + endFromNow});
        context.armServiceMessageTimer();
        drainIo();
    }

    TestServer server;
};

TEST_F(ServiceMessageDelivery, EachRegisteredTunnelGetsTheMessageOnce) {
    testutil::CapturedLogger rpcProxy("RPCProxy");
    auto first = open(0x10), second = open(0x20), unregistered = open(0x30);
    // Outside its window while the calls are made: both wait.
    arm(true, 1, hours(1), hours(2));
    first->in->send(makeTunnelCall(4, kRegister));
    second->in->send(makeTunnelCall(7, kRegister));
    for (Client* c : {first.get(), second.get()}) expectNothingWritten(*c->in, *c->out);

    struct Quiet {
        const char* title;
        bool enabled;
        boost::posix_time::time_duration start, end;
    };
    const Quiet quiet[] = {
        {"disabled", false, -hours(1), hours(1)},
        {"window over", true, -hours(2), -hours(1)},
    };
    for (const Quiet& q : quiet) {
        SCOPED_TRACE(q.title);
        const auto deliveries = rpcProxy->countStartingWith("sending an admin message");
        arm(q.enabled, 1, q.start, q.end);
        for (Client* c : {first.get(), second.get(), unregistered.get()}) expectNothingWritten(*c->in, *c->out);
        EXPECT_EQ(rpcProxy->countStartingWith("sending an admin message"), deliveries + 3) << "one per connection";
    }

    arm(true, 1, -seconds(5), hours(1));
    const TunnelCallAnswer one = readTunnelCallAnswer(first->out->readPdu());
    const TunnelCallAnswer two = readTunnelCallAnswer(second->out->readPdu());
    EXPECT_EQ(one.callId, 4u);
    EXPECT_EQ(two.callId, 7u);
    for (const auto& answer : {one, two})
        EXPECT_EQ(serviceMessageOf(answer), std::make_pair(std::wstring(L"Maintenance at 22:00"), 1u));
    expectNothingWritten(*unregistered->in, *unregistered->out);

    // A second fan-out of the same message answers nothing more.
    arm(true, 1, -seconds(5), hours(1));
    for (Client* c : {first.get(), second.get(), unregistered.get()}) expectNothingWritten(*c->in, *c->out);
}

}  // namespace
}  // namespace kwq::testing
