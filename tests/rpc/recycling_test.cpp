// Channel recycling in the engine of a virtual connection: the client's IN
// channel replaced, the gateway's OUT channel replaced after its threshold,
// the refusals, the watchdog and a close in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "rpc/rpcproxyfixture.h"

namespace kwq::testing {
namespace {

using rpcpdu::kNdr20Syntax;
using rpcpdu::kTsProxySyntax;

const rts::Cookie16 kInCookie = testCookie(0x20);
const rts::Cookie16 kOutCookie = testCookie(0x40);

Bytes bytesOf(const std::vector<std::uint8_t>& v) { return Bytes(v.begin(), v.end()); }

TEST_F(ProxyTest, TheClientReplacesItsInChannel) {
    TestChannel successor(server);
    const auto newCookie = testCookie(0x70);
    ASSERT_TRUE(proxy->recycleInChannel(successor.connection, kInCookie, newCookie));
    EXPECT_EQ(out->readPdu(), bytesOf(rts::inR1A4()));
    EXPECT_EQ(proxy->inChannelState(), ChannelState::Recycling);

    in->send(inR1A5(newCookie));
    // The old channel is closed by the gateway; the new one is read.
    boost::system::error_code ec;
    in->client.readToEnd(ec, 5s);
    EXPECT_NE(ec, boost::asio::error::timed_out);
    EXPECT_TRUE(eventually([&] { return proxy->inChannelState() == ChannelState::Started; }));
    EXPECT_EQ(proxy->inChannelConnection(), successor.connection);
    successor.send(bindPdu(rpcpdu::kPtypeBind, 2, {{kTsProxySyntax, {kNdr20Syntax}}}));
    EXPECT_EQ(out->readPdu()[2], rpcpdu::kPtypeBindAck);
    EXPECT_EQ(registry.closes.load(), 0) << "the old channel's close ended the connection";
}

TEST_F(ProxyTest, RecyclingRequestsThatDoNotNameTheCurrentChannelChangeNothing) {
    TestChannel stranger(server);
    EXPECT_FALSE(proxy->recycleInChannel(stranger.connection, testCookie(0x99), testCookie(0x71)));
    EXPECT_FALSE(proxy->recycleOutChannel(stranger.connection, kOutCookie, testCookie(0x72), 65536))
        << "an OUT channel the gateway did not ask to replace";
    EXPECT_EQ(proxy->inChannelState(), ChannelState::Started);
    EXPECT_EQ(proxy->outChannelState(), ChannelState::Started);
    // IN_R1/A5 and OUT_R1/A7 without a successor change nothing either.
    in->send(inR1A5(testCookie(0x71)));
    in->send(outR1A7(testCookie(0x72)));
    in->send(bindPdu(rpcpdu::kPtypeBind, 2, {{kTsProxySyntax, {kNdr20Syntax}}}));
    EXPECT_EQ(out->readPdu()[2], rpcpdu::kPtypeBindAck);
    EXPECT_EQ(proxy->inChannelConnection(), in->connection);
}

class OutRecyclingTest : public ProxyTest {
protected:
    void SetUp() override {
        registry.recycleThreshold = 1000;
        ProxyTest::SetUp();
    }
    // The writer is ended by the fixture's close when a test stops early.
    void TearDown() override {
        if (proxy) proxy->onChannelClosed();
        if (writer.valid()) writer.wait();
        ProxyTest::TearDown();
    }
    // A writer whose answer takes the OUT channel past the threshold.
    std::future<bool> writer;
    std::future<bool>& writeAnswerPastTheThreshold() {
        writer = std::async(std::launch::async, [this] {
            try {
                proxy->writeResponsePacket(responseRecord(60, 2000));
                return true;
            } catch (const RpcProxy::OutChannelRecycleException&) {
                return false;
            }
        });
        return writer;
    }
};

TEST_F(OutRecyclingTest, TheOutChannelIsReplacedAndAnswersGoOnOnTheNewOne) {
    writeAnswerPastTheThreshold();
    EXPECT_EQ(out->readPdu().size(), 2024u);
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A1()));
    EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout) << "the writer waits for the recycling";

    TestChannel successor(server);
    const auto newCookie = testCookie(0x73);
    ASSERT_TRUE(proxy->recycleOutChannel(successor.connection, kOutCookie, newCookie, 32768));
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A6()));
    successor.send(outR2C1());  // before OUT_R1/A7: held until the switch
    in->send(outR1A7(newCookie));
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A10()));
    boost::system::error_code ec;
    out->client.readToEnd(ec, 5s);  // the old OUT channel ends
    EXPECT_NE(ec, boost::asio::error::timed_out);

    // The new channel's answer header once OUT_R2/C1 is taken; the writer
    // goes on, and the next answer comes on the new channel.
    EXPECT_EQ(successor.read(kOutChannelHeader.size()), Bytes(kOutChannelHeader.begin(), kOutChannelHeader.end()));
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(proxy->outChannelState(), ChannelState::Started);
    EXPECT_EQ(proxy->flowCounters().outBytesSent, 0u);
    EXPECT_EQ(proxy->flowCounters().clientWindowAvailable, 32768);
    std::thread next([&] { proxy->writeResponsePacket(responseRecord(61, 100)); });
    EXPECT_EQ(successor.readPdu().size(), 124u);
    next.join();
    EXPECT_EQ(registry.closes.load(), 0);
}

// Replaces the OUT channel after the writer's answer crossed the threshold
// (its 2024 bytes are on the old channel): the new channel's client window
// is 32768.
class OutRecycledTest : public OutRecyclingTest {
protected:
    const rts::Cookie16 newCookie = testCookie(0x76);
    std::unique_ptr<TestChannel> successor;

    void beginRecycling() {
        writeAnswerPastTheThreshold();
        ASSERT_EQ(out->readPdu().size(), 2024u);
        ASSERT_EQ(out->readPdu(), bytesOf(rts::outR1A1()));
        successor = std::make_unique<TestChannel>(server);
        ASSERT_TRUE(proxy->recycleOutChannel(successor->connection, kOutCookie, newCookie, 32768));
        ASSERT_EQ(out->readPdu(), bytesOf(rts::outR1A6()));
    }
    void completeRecycling() {
        successor->send(outR2C1());
        in->send(outR1A7(newCookie));
        ASSERT_EQ(out->readPdu(), bytesOf(rts::outR1A10()));
        ASSERT_EQ(successor->read(kOutChannelHeader.size()),
                  Bytes(kOutChannelHeader.begin(), kOutChannelHeader.end()));
        ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
        ASSERT_TRUE(writer.get());
    }
};

// A writer that took its room while the recycling ran (it waits for the
// send lock the recycling writer holds) keeps it on the new channel.
TEST_F(OutRecycledTest, RoomTakenDuringARecyclingStaysTakenOnTheNewChannel) {
    beginRecycling();
    std::thread second([&] { proxy->writeResponsePacket(responseRecord(63, 1000 - 24)); });
    ASSERT_TRUE(eventually([&] { return proxy->flowCounters().clientWindowAvailable == 65536 - 2024 - 1000; }));
    completeRecycling();
    EXPECT_EQ(successor->readPdu().size(), 1000u);
    second.join();
    EXPECT_EQ(proxy->flowCounters().outBytesSent, 1000u);
    EXPECT_EQ(proxy->flowCounters().clientWindowAvailable, 32768 - 1000);
}

// A late acknowledgement of the replaced channel, with that channel's byte
// count, says nothing about the new one: it is ignored.
TEST_F(OutRecycledTest, AnAcknowledgementOfTheReplacedChannelIsIgnored) {
    beginRecycling();
    completeRecycling();
    in->send(flowControlAckFromClient(2024, 0x40000000, kOutCookie));
    expectNothingWritten(*in, *successor);
    EXPECT_EQ(proxy->flowCounters().clientWindowAvailable, 32768);
    // The new channel's own acknowledgement counts.
    in->send(flowControlAckFromClient(0, 16384, newCookie));
    expectNothingWritten(*in, *successor, 98);
    EXPECT_EQ(proxy->flowCounters().clientWindowAvailable, 16384);
}

// What is written between the switch (OUT_R1/A7) and the client's OUT_R2/C1
// (a fault, a bind answer, an acknowledgement) waits behind the new
// channel's HTTP answer: the new channel never begins with a PDU.
TEST_F(OutRecyclingTest, WhatIsWrittenBeforeTheNewChannelsAnswerWaitsBehindIt) {
    writeAnswerPastTheThreshold();
    out->readPdu();
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A1()));
    TestChannel successor(server);
    const auto newCookie = testCookie(0x76);
    ASSERT_TRUE(proxy->recycleOutChannel(successor.connection, kOutCookie, newCookie, 65536));
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A6()));
    in->send(outR1A7(newCookie));
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A10()));
    ASSERT_TRUE(eventually([&] { return proxy->outChannelConnection() == successor.connection; }));

    const auto fault = rpcpdu::writeFault(77, 0x1C010002);
    auto faulted = std::async(std::launch::async, [&] { proxy->sendFault(0x1C010002, 77); });
    // The fault is queued by now (its writer waits until the channel may
    // carry it; one that wrote at once would be done).
    faulted.wait_for(300ms);
    successor.send(outR2C1());
    EXPECT_EQ(successor.read(kOutChannelHeader.size()), Bytes(kOutChannelHeader.begin(), kOutChannelHeader.end()));
    EXPECT_EQ(successor.readPdu(), bytesOf(fault));
    faulted.wait();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(registry.closes.load(), 0);
}

TEST_F(OutRecyclingTest, AClientThatDoesNotFollowIsClosedByTheWatchdog) {
    registry.watchdog = 300ms;
    writeAnswerPastTheThreshold();
    out->readPdu();
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A1()));
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(writer.get()) << "the writer must learn that the recycling failed";
    EXPECT_GE(registry.closes.load(), 1);
    // Every later answer fails at once.
    EXPECT_THROW(proxy->writeRDPReplyPacket(*responseRecord(62, 10)), RpcProxy::OutChannelRecycleException);
}

// A writer that waited for the recycling writes nothing once the recycling
// failed: after OUT_R1/A1 the old channel carries no further answer.
TEST_F(OutRecyclingTest, WritersWaitingForAFailedRecyclingWriteNothing) {
    registry.watchdog = 300ms;
    writeAnswerPastTheThreshold();
    out->readPdu();
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A1()));
    auto waiting = std::async(std::launch::async, [this] {
        try {
            proxy->writeRDPReplyPacket(*responseRecord(63, 10));
            return true;
        } catch (const RpcProxy::OutChannelRecycleException&) {
            return false;
        }
    });
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(writer.get());
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get()) << "the waiting writer must learn that the recycling failed";
    proxy->onChannelClosed();
    boost::system::error_code ec;
    EXPECT_EQ(out->client.readToEnd(ec, 5s), "") << "nothing after OUT_R1/A1";
}

TEST_F(OutRecyclingTest, ARecyclingThatGotItsNewChannelButNeverCompletesEndsToo) {
    registry.watchdog = 300ms;
    writeAnswerPastTheThreshold();
    out->readPdu();
    out->readPdu();
    TestChannel successor(server);
    ASSERT_TRUE(proxy->recycleOutChannel(successor.connection, kOutCookie, testCookie(0x74), 65536));
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(writer.get());
    EXPECT_GE(registry.closes.load(), 1);
}

TEST_F(OutRecyclingTest, ACloseDuringTheRecyclingEndsItAtOnce) {
    writeAnswerPastTheThreshold();
    out->readPdu();
    out->readPdu();
    TestChannel successor(server);
    ASSERT_TRUE(proxy->recycleOutChannel(successor.connection, kOutCookie, testCookie(0x75), 65536));
    proxy->onChannelClosed();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    writer.get();
    // Old and new channels are both closed.
    boost::system::error_code ec;
    successor.client.readToEnd(ec, 5s);
    EXPECT_NE(ec, boost::asio::error::timed_out);
    EXPECT_TRUE(successor.connection->isClosing());
}

// The pipe's final PDU is written by the gateway's own end (a disconnect,
// the stop), which never waits for a client: one that takes the OUT
// channel past the threshold starts no recycling. The next answer does.
TEST_F(OutRecyclingTest, TheFinalPipePduStartsNoRecycling) {
    auto final = std::async(std::launch::async, [this] { proxy->writeFinalPipePacket(responseRecord(60, 2000).get()); });
    ASSERT_EQ(final.wait_for(5s), std::future_status::ready) << "the final PDU waited for a recycling";
    final.get();
    EXPECT_EQ(out->readPdu().size(), 2024u);
    EXPECT_EQ(proxy->outChannelState(), ChannelState::Started);
    expectNothingWritten(*in, *out);
    writeAnswerPastTheThreshold();
    EXPECT_EQ(out->readPdu().size(), 2024u);
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A1())) << "the next answer starts the recycling";
}

// The gateway ends the tunnel (an administrator's disconnect, the stop)
// while a recycling waits for the client: the recycling fails at once, as
// its watchdog would fail it, and the virtual connection ends. Before the
// new channel came and after it.
class GatewayEndDuringRecycling : public OutRecyclingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GatewayEndDuringRecycling, FailsTheRecyclingAtOnce) {
    writeAnswerPastTheThreshold();
    out->readPdu();
    EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A1()));
    std::unique_ptr<TestChannel> successor;
    if (GetParam()) {
        successor = std::make_unique<TestChannel>(server);
        ASSERT_TRUE(proxy->recycleOutChannel(successor->connection, kOutCookie, testCookie(0x77), 65536));
        EXPECT_EQ(out->readPdu(), bytesOf(rts::outR1A6()));
    }
    auto ended = std::async(std::launch::async, [this] { proxy->packer().endByGateway(); });
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the gateway's end waited for the client";
    ended.get();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the recycling still waits";
    EXPECT_FALSE(writer.get()) << "the writer must learn that the recycling failed";
    EXPECT_GE(registry.closes.load(), 1) << "the virtual connection must end";
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterTheNewChannel, GatewayEndDuringRecycling, ::testing::Bool());

}  // namespace
}  // namespace kwq::testing
