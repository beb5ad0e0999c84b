// Channels handed to virtual connections over real TLS connections: each
// client authenticates with NTLM on the HTTP level (the test client against
// the machine's account store) and sends CONN/B1 or CONN/A1. Shows who may
// join a virtual connection, what a refused channel leaves behind, the start
// of a complete connection, and the end of one that never completes or
// whose start fails.
#include "registry/channelfixture.h"

namespace kwq::testing {
namespace {

TEST_F(ChannelStart, BothChannelsOfTheOwnerStartTheConnection) {
    context.setSecondChannelTimeout(300ms);
    const auto cookie = makeCookie(0x01);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    auto vc = context.findVirtualConnection(cookie);
    const auto alice = platform::AccountStore::machine()->findAccount(L"LAB", L"alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(vc->ownerSid(), alice->sid.toString());
    EXPECT_FALSE(vc->started());

    auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
    const auto a3 = rts::connA3(), c2 = rts::connC2(rts::kReceiveWindowSize);
    EXPECT_EQ(out->client.read(a3.size()), std::string(a3.begin(), a3.end()));
    EXPECT_EQ(out->client.read(c2.size()), std::string(c2.begin(), c2.end()));
    syncServer();
    EXPECT_TRUE(vc->started());
    EXPECT_EQ(vc->inChannel(), in->connection);
    EXPECT_EQ(vc->outChannel(), out->connection);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);

    const auto sessions = context.getSessionSnapshot();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].clientIP, L"::ffff:127.0.0.1");  // IPv4 client of the dual-stack listener
    EXPECT_EQ(sessions[0].userName, L"LAB\\alice");

    // The deadline does not touch a started connection.
    std::this_thread::sleep_for(500ms);
    drainIo();
    EXPECT_EQ(context.findVirtualConnection(cookie), vc);
}

TEST_F(ChannelStart, ChannelOfAnotherUserIsRefusedAndLeavesTheConnectionAlone) {
    const auto cookie = makeCookie(0x11);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    auto vc = context.findVirtualConnection(cookie);

    auto intruder = open("RPC_OUT_DATA", kBob, connA1(cookie));
    EXPECT_EQ(intruder->client.read(kRpcError.size()), kRpcError);
    syncServer();
    EXPECT_EQ(vc->outChannel(), nullptr);
    EXPECT_EQ(vc->rpcProxy.outChannelState(), ChannelState::None);
    EXPECT_EQ(vc->inChannel(), in->connection);
    EXPECT_FALSE(vc->started());
    EXPECT_EQ(context.findVirtualConnection(cookie), vc);

    // The owner's OUT channel still completes it.
    auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
    syncServer();
    EXPECT_TRUE(vc->started());
    EXPECT_EQ(vc->outChannel(), out->connection);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

// A client whose receive window is too small for the gateway's PDUs is
// refused at its OUT channel's start, with the reason in the log; the
// smallest window served starts the connection.
TEST_F(ChannelStart, AReceiveWindowSmallerThanServedIsRefused) {
    struct Case {
        std::uint32_t window;
        bool refused;
    };
    const Case cases[] = {{0, true}, {1024, true}, {2047, true}, {2048, false}};
    std::uint8_t next = 0x30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        CapturedLogger connectorLog("RpcCon");
        const auto cookie = makeCookie(next++);
        auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
        ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
        auto vc = context.findVirtualConnection(cookie);
        auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie, c.window));
        const std::string reason = "ERROR OUT channel refused: the client's receive window of " +
                                   std::to_string(c.window) + " bytes is smaller than the 2048 bytes the gateway serves";
        if (c.refused) {
            EXPECT_EQ(out->client.read(kRpcError.size()), kRpcError);
            syncServer();
            EXPECT_EQ(vc->outChannel(), nullptr);
            EXPECT_FALSE(vc->started());
            EXPECT_TRUE(connectorLog->hasLevelled(reason));
        } else {
            EXPECT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
            syncServer();
            EXPECT_TRUE(vc->started());
            EXPECT_FALSE(connectorLog->contains("OUT channel refused"));
        }
        EXPECT_EQ(context.pendingConnectorCount(), 0u);
    }
}

TEST_F(ChannelStart, SecondChannelOfAKindIsRefused) {
    const auto cookie = makeCookie(0x21);
    auto first = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    auto vc = context.findVirtualConnection(cookie);

    auto second = open("RPC_IN_DATA", kAlice, connB1(cookie));
    EXPECT_EQ(second->client.read(kRpcError.size()), kRpcError);
    syncServer();
    EXPECT_EQ(vc->inChannel(), first->connection);
    EXPECT_EQ(vc->rpcProxy.inChannelState(), ChannelState::Assigned);

    auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
    syncServer();
    ASSERT_TRUE(vc->started());

    // Once started, neither kind takes another channel.
    for (const auto& [method, pdu] :
         {std::pair{"RPC_IN_DATA", connB1(cookie)}, std::pair{"RPC_OUT_DATA", connA1(cookie)}}) {
        SCOPED_TRACE(method);
        auto late = open(method, kAlice, pdu);
        EXPECT_EQ(late->client.read(kRpcError.size()), kRpcError);
        syncServer();
        EXPECT_EQ(vc->inChannel(), first->connection);
        EXPECT_EQ(vc->outChannel(), out->connection);
        EXPECT_EQ(vc->rpcProxy.inChannelState(), ChannelState::Started);
        EXPECT_EQ(vc->rpcProxy.outChannelState(), ChannelState::Started);
    }
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

TEST_F(ChannelStart, MalformedStartPduCreatesNoConnection) {
    const auto cookie = makeCookie(0x31);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie, rts::ChannelLifetime));
    EXPECT_EQ(in->client.read(kRpcError.size()), kRpcError);
    syncServer();
    EXPECT_EQ(context.virtualConnectionCount(), 0u);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

TEST_F(ChannelStart, ConnectionWhoseStartFailsIsRemoved) {
    const auto cookie = makeCookie(0x41);
    // The connection is gone when its start PDU is handed over: its client
    // address cannot be read, and the new virtual connection fails to start.
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie), [](HttpsConnection& c) { c.close(); });
    boost::system::error_code ec;
    in->client.readToEnd(ec);
    syncServer();
    EXPECT_EQ(context.findVirtualConnection(cookie), nullptr);
    EXPECT_EQ(context.virtualConnectionCount(), 0u);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

TEST_F(ChannelStart, LoneChannelIsClosedAtTheDeadline) {
    context.setSecondChannelTimeout(200ms);
    const auto cookie = makeCookie(0x51);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    // The client sees its channel end.
    boost::system::error_code ec;
    const auto rest = in->client.readToEnd(ec, 5s);
    EXPECT_NE(ec, boost::asio::error::timed_out);
    EXPECT_EQ(rest, "");
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) == nullptr; }));
    EXPECT_TRUE(in->connection->isClosing());
}

// A channel that waits for its partner notices its client going: the
// virtual connection ends at once, long before the second-channel deadline.
TEST_F(ChannelStart, LoneChannelWhoseClientClosesEndsItsConnectionAtOnce) {
    for (const auto& [method, pdu] : {std::pair{"RPC_IN_DATA", connB1(makeCookie(0x55))},
                                      std::pair{"RPC_OUT_DATA", connA1(makeCookie(0x56))}}) {
        SCOPED_TRACE(method);
        const auto cookie = makeCookie(method == std::string("RPC_IN_DATA") ? 0x55 : 0x56);
        auto lone = open(method, kAlice, pdu);
        ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
        lone->client.stream().lowest_layer().close();
        EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) == nullptr; }, 5s));
    }
}

// A client that sends requests and never reads the answers, and a client
// that stops reading its OUT channel while a writer has much for it: neither
// holds up another client, and each stalled connection is ended by its
// write limit or its queue bound.
TEST_F(ChannelStart, StalledClientsHoldUpNobody) {
    limits.writeTimeout = 1500ms;
    // A client that never reads the 401 answers to its requests, each sent
    // alone so that each is answered.
    auto deaf = accept(nullptr, 4096);
    std::atomic<bool> deafDone{false};
    std::thread deafSender([&] {
        const std::string request =
            "RPC_IN_DATA /rpc/rpcproxy.dll?host1:3388 HTTP/1.1\r\nHost: gateway\r\n\r\n";
        boost::system::error_code ec;
        for (int i = 0; i < 400000 && !ec; ++i) asio::write(deaf->client.stream(), asio::buffer(request), ec);
        deafDone = true;  // the gateway ended the connection (the write failed) or all was sent
    });

    // A started connection whose client does not read its OUT channel, and
    // a writer (as a processing thread would be) with much to send on it.
    const auto stalledCookie = makeCookie(0x71);
    auto stalledIn = open("RPC_IN_DATA", kAlice, connB1(stalledCookie));
    auto stalledOut = open("RPC_OUT_DATA", kAlice, connA1(stalledCookie));
    ASSERT_TRUE(eventually([&] {
        auto vc = context.findVirtualConnection(stalledCookie);
        return vc && vc->started();
    }));
    const auto stalledChannel = context.findVirtualConnection(stalledCookie)->outChannel();
    std::atomic<bool> writerFailed{false};
    std::thread writer([&] {
        const std::vector<std::uint8_t> block(64 * 1024, 0x5a);
        for (int i = 0; i < 100000; ++i) {
            if (!stalledChannel->writeData(block.data(), static_cast<std::uint32_t>(block.size()))) {
                writerFailed = true;
                return;
            }
        }
    });

    // Meanwhile another user logs on and starts a connection as usual.
    const auto cookie = makeCookie(0x72);
    auto in = open("RPC_IN_DATA", kBob, connB1(cookie));
    auto out = open("RPC_OUT_DATA", kBob, connA1(cookie));
    boost::system::error_code ec;
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size(), ec, 30s), kOutChannelAnswer);
    syncServer();
    EXPECT_TRUE(context.findVirtualConnection(cookie) && context.findVirtualConnection(cookie)->started());

    // The stalled writer gives up at its limit; its connection ends.
    writer.join();
    EXPECT_TRUE(writerFailed);
    EXPECT_TRUE(stalledChannel->isClosing());
    EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(stalledCookie) == nullptr; }));
    deafSender.join();
    EXPECT_TRUE(deafDone);
    EXPECT_TRUE(eventually([&] { return deaf->connection->isClosing(); }, 30s));
}

// The service stop and the administration threads let go of connections
// while the server thread reports their channels' end: the proxy's slots
// must keep the connection alive until they return.
TEST_F(ChannelStart, ConnectionClosedOffTheServerThreadWhileItsChannelsReportTheEnd) {
    for (std::uint8_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(static_cast<int>(i));
        const auto cookie = makeCookie(static_cast<std::uint8_t>(0x60 + i));
        auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
        auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
        ASSERT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
        syncServer();
        ASSERT_TRUE(context.findVirtualConnection(cookie));
        if (i % 2 == 0)
            context.closeVirtualConnection(cookie);  // an error path, run here instead of the server thread
        else
            context.closeAllVirtualConnections();  // the service stop
        boost::system::error_code ec;
        in->client.readToEnd(ec, 5s);
        EXPECT_NE(ec, boost::asio::error::timed_out);
        syncServer();
        EXPECT_EQ(context.virtualConnectionCount(), 0u);
    }
}

}  // namespace
}  // namespace kwq::testing
