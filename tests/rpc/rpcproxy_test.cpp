// The RPC engine of a virtual connection over real TLS channels, without the
// application context: bind and alter context answers, faults, dispatch,
// both flow controls, fragments, the receive-window bound on a flooding
// client, and the shutdown with writers waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "rpc/rpcproxyfixture.h"
#include "testutil/hex.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using rpcpdu::kNdr20Syntax;
using rpcpdu::kNdr64Syntax;
using rpcpdu::kTsProxySyntax;

std::uint16_t u16At(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8); }
std::uint32_t u32At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16At(b, at)) | static_cast<std::uint32_t>(u16At(b, at + 2)) << 16;
}

// The bind_ack FreeRDP expects for its two contexts (TsProxy with NDR 2.0,
// TsProxy with the feature negotiation), association group 1.
const char* const kTwoContextBindAck =
    "05 00 0c 17 10 00 00 00 54 00 00 00 02 00 00 00"
    "f8 0f f8 0f 01 00 00 00 05 00 33 33 38 38 00 00 02 00 00 00"
    "00 00 00 00 04 5d 88 8a eb 1c c9 11 9f e8 08 00 2b 10 48 60 02 00 00 00"
    "03 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TEST_F(ProxyTest, BindGetsTheExactAnswerAndAGroupOfItsOwn) {
    in->send(bindPdu(rpcpdu::kPtypeBind, 2, {{kTsProxySyntax, {kNdr20Syntax}}, {kTsProxySyntax, {btfnSyntax()}}}));
    EXPECT_EQ(out->readPdu(), testutil::unhex(kTwoContextBindAck));

    // A second connection's bind gets the next group; an alter context
    // names its own connection's group, not the latest of the process.
    TestChannel in2(server), out2(server);
    auto second = std::make_shared<RpcProxy>(registry, std::make_shared<boost::asio::io_context>(),
                                             std::make_shared<boost::asio::io_context>());
    second->setInChannel(in2.connection, testCookie(0x60), 0, 0, testCookie(0x61), second);
    second->setOutChannel(out2.connection, testCookie(0x62), 65536, second);
    second->startOutChannel();
    second->startInChannel(second);
    out2.read(kOutChannelHeader.size() + 28 + 44);
    in2.send(bindPdu(rpcpdu::kPtypeBind, 2, {{kTsProxySyntax, {kNdr20Syntax}}}));
    EXPECT_EQ(u32At(out2.readPdu(), 20), 2u);

    in->send(bindPdu(rpcpdu::kPtypeAlterContext, 3, {{kTsProxySyntax, {kNdr20Syntax}}}));
    const Bytes alter = out->readPdu();
    ASSERT_EQ(alter.size(), 60u);
    EXPECT_EQ(alter[2], rpcpdu::kPtypeAlterContextResp);
    EXPECT_EQ(u32At(alter, 20), 1u);
    second->onChannelClosed();
}

// Each context gets its own result: NDR 2.0 accepted, NDR64 refused by the
// provider (transfer syntax not supported), the feature negotiation answered.
TEST_F(ProxyTest, EveryContextGetsItsOwnResult) {
    in->send(bindPdu(rpcpdu::kPtypeBind, 4,
                     {{kTsProxySyntax, {kNdr20Syntax}}, {kTsProxySyntax, {kNdr64Syntax}}, {kTsProxySyntax, {btfnSyntax()}}}));
    const Bytes ack = out->readPdu();
    ASSERT_EQ(ack.size(), 36u + 3 * 24);
    EXPECT_EQ(ack[32], 3);
    struct Expected {
        std::uint16_t result, reason;
    } expected[] = {{rpcpdu::kAcceptance, 0},
                    {rpcpdu::kProviderRejection, rpcpdu::kProposedTransferSyntaxesNotSupported},
                    {rpcpdu::kNegotiateAck, rpcpdu::kBtfnSupported}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(u16At(ack, 36 + 24 * i), expected[i].result) << i;
        EXPECT_EQ(u16At(ack, 38 + 24 * i), expected[i].reason) << i;
    }
}

TEST_F(ProxyTest, TruncatedBindGetsAFaultAndEndsTheConnection) {
    Bytes bind = bindPdu(rpcpdu::kPtypeBind, 9, {{kTsProxySyntax, {kNdr20Syntax}}});
    bind[24] = 5;  // five contexts announced, one present
    in->send(bind);
    const Bytes fault = out->readPdu();
    ASSERT_EQ(fault.size(), 32u);
    EXPECT_EQ(fault[2], rpcpdu::kPtypeFault);
    EXPECT_EQ(u32At(fault, 12), 9u);
    EXPECT_EQ(u32At(fault, 24), 0x1C01000Bu);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (registry.closes.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(registry.closes.load(), 1) << "the virtual connection was not closed";
}

TEST_F(ProxyTest, RequestsGoToTheProcessingThreadAndOtherTypesAreDropped) {
    testutil::CapturedLogger capture("RPCProxy");
    // A CreateTunnel whose packet cannot be decoded: the dispatcher on the
    // processing thread answers with a fault.
    in->send(requestPdu(5, 1, 40));
    const Bytes fault = out->readPdu();
    ASSERT_EQ(fault.size(), 32u);
    EXPECT_EQ(u32At(fault, 12), 5u);
    EXPECT_EQ(u32At(fault, 24), 0x800759D8u);
    // A response from the client is no request: logged, answered by nothing.
    in->send(clientPdu(rpcpdu::kPtypeResponse, 0x03, 6, Bytes(8, 0)));
    EXPECT_TRUE(capture->waitForStart(log4cplus::WARN_LOG_LEVEL, "Unexpected packet type: 2 frag length: 24"));
    // The channel is read on.
    in->send(bindPdu(rpcpdu::kPtypeBind, 7, {{kTsProxySyntax, {kNdr20Syntax}}}));
    EXPECT_EQ(out->readPdu()[2], rpcpdu::kPtypeBindAck);
}

// Answers stop at the client's window and resume with its acknowledgement;
// the window test and the write are one step for two writers.
TEST_F(ProxyTest, AnswersWaitForTheClientsWindow) {
    std::atomic<int> written{0};
    std::thread response([&] {
        for (int i = 0; i < 3; ++i) {
            proxy->writeResponsePacket(responseRecord(static_cast<std::uint32_t>(10 + i), 30000 - 24));
            ++written;
        }
    });
    EXPECT_EQ(out->readPdu().size(), 30000u);
    EXPECT_EQ(out->readPdu().size(), 30000u);
    // 5536 bytes are left: the third waits.
    EXPECT_EQ(out->read(1, 500ms).size(), 0u);
    EXPECT_EQ(written.load(), 2);
    in->send(flowControlAckFromClient(60000, 65536, testCookie(0x40)));
    EXPECT_EQ(out->readPdu().size(), 30000u);
    response.join();
    EXPECT_EQ(proxy->flowCounters().clientWindowAvailable, 65536 - 30000);
}

// Room a writer took from the client's window stays taken until its bytes
// are written: an acknowledgement that comes in between (the writer waits
// for the send lock here) recomputes the window from what was written, and
// must not give that room back, or the next writer overruns the client.
TEST_F(ProxyTest, AnAcknowledgementDoesNotGiveBackRoomAWriterTook) {
    std::unique_lock<std::recursive_mutex> hold(proxy->sendMutex);
    std::thread writer([&] { proxy->writeResponsePacket(responseRecord(50, 30000 - 24)); });
    ASSERT_TRUE(eventually([&] { return proxy->flowCounters().clientWindowAvailable == 65536 - 30000; }));
    in->send(flowControlAckFromClient(0, 65536, testCookie(0x40)));
    expectNothingWritten(*in, *out);  // the acknowledgement before it was taken
    EXPECT_EQ(proxy->flowCounters().clientWindowAvailable, 65536 - 30000) << "the writer's room was given back";
    hold.unlock();
    EXPECT_EQ(out->readPdu().size(), 30000u);
    writer.join();
    EXPECT_EQ(proxy->flowCounters().clientWindowAvailable, 65536 - 30000);
}

// Room given back to the client's window lets a writer go that waits for
// it: a pipe writer took its room, then found its pipe closed while it
// waited for the send lock, and wrote nothing. No acknowledgement comes.
TEST_F(ProxyTest, RoomGivenBackWakesAWaitingWriter) {
    std::unique_ptr<RPCRequest> pipeRecord(responseRecord(80, 30000 - 24).release());
    pipeRecord->pooled = false;  // the pipe's record stays its owner's
    std::thread first([&] { proxy->writeResponsePacket(responseRecord(81, 30000 - 24)); });
    EXPECT_EQ(out->readPdu().size(), 30000u);
    first.join();
    proxy->openPipe();
    std::unique_lock<std::recursive_mutex> hold(proxy->sendMutex);
    std::thread pipe([&] { proxy->writePipePacket(pipeRecord.get()); });
    ASSERT_TRUE(eventually([&] { return proxy->flowCounters().clientWindowReserved == 30000u; }));
    // 5536 bytes are left: the answer waits for room.
    std::atomic<bool> answered{false};
    std::thread answer([&] {
        proxy->writeResponsePacket(responseRecord(82, 30000 - 24));
        answered = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(answered.load());
    proxy->closePipe();
    hold.unlock();
    pipe.join();
    EXPECT_EQ(out->readPdu(5s).size(), 30000u) << "the answer was not woken by the room given back";
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    proxy->onChannelClosed();  // ends a writer left waiting
    answer.join();
}

// A client with a small receive window, which acknowledges once less than
// half of it is left: half the window is all the gateway counts on.
class SmallWindowProxyTest : public ProxyTest {
protected:
    static constexpr std::uint32_t kSmallWindow = 4096;
    void SetUp() override { start(kSmallWindow); }
};

// Host chunks longer than half the client's window go out as several data
// PDUs of the pipe, each no longer than that and each waiting for its own
// room; the first keeps the chunk's PFC_FIRST_FRAG, and the bytes come in
// order.
TEST_F(SmallWindowProxyTest, AChunkLongerThanHalfTheWindowGoesInSeveralPipePdus) {
    auto chunk = [](std::uint8_t flags, std::uint8_t seed) {
        std::unique_ptr<RPCRequest> record(responseRecord(90, 4000).release());
        record->pooled = false;  // the pipe's record stays its owner's
        record->response[3] = flags;
        for (std::size_t i = 0; i < 4000; ++i) record->response[24 + i] = static_cast<std::uint8_t>(seed + i * 7);
        return record;
    };
    const auto first = chunk(rpcpdu::PFC_FIRST_FRAG, 1), second = chunk(0, 2);
    proxy->openPipe();
    std::thread pipe([&] {
        proxy->writePipePacket(first.get());
        proxy->writePipePacket(second.get());
    });
    Bytes data;
    std::size_t pdus = 0, sent = 0;
    auto readPipePdu = [&] {
        const Bytes pdu = out->readPdu();
        ASSERT_GE(pdu.size(), 25u);
        EXPECT_LE(pdu.size(), kSmallWindow / 2);
        EXPECT_EQ(u32At(pdu, 12), 90u);
        EXPECT_EQ(pdu[3], pdus == 0 ? rpcpdu::PFC_FIRST_FRAG : 0) << "PDU " << pdus;
        EXPECT_EQ(u32At(pdu, 16), pdu.size() - 24) << "alloc_hint";
        data.insert(data.end(), pdu.begin() + 24, pdu.end());
        sent += pdu.size();
        ++pdus;
    };
    // The first chunk fits the window in two PDUs; the second waits for
    // the client's acknowledgement.
    readPipePdu();
    readPipePdu();
    EXPECT_EQ(data.size(), 4000u);
    EXPECT_EQ(out->read(1, 300ms).size(), 0u) << "written beyond the client's window";
    in->send(flowControlAckFromClient(static_cast<std::uint32_t>(sent), kSmallWindow, testCookie(0x40)));
    readPipePdu();
    readPipePdu();
    pipe.join();
    Bytes expected(first->response + 24, first->response + 24 + 4000);
    expected.insert(expected.end(), second->response + 24, second->response + 24 + 4000);
    EXPECT_EQ(data, expected);
    EXPECT_EQ(pdus, 4u);
}

// 16,000-byte requests answered: the third leaves 17,536 bytes, less than
// half the window, so the gateway acknowledges and its window is whole again.
TEST_F(ProxyTest, GatewayAcknowledgesOnceLessThanHalfItsWindowIsLeft) {
    // Requests of an unknown operation: each is answered by a fault, which
    // consumes its bytes.
    for (int i = 0; i < 2; ++i) {
        in->send(requestPdu(static_cast<std::uint32_t>(20 + i), 77, 16000 - 24));
        EXPECT_EQ(u32At(out->readPdu(), 24), 0x1C010002u);
    }
    EXPECT_EQ(out->read(1, 300ms).size(), 0u) << "an acknowledgement before the window is half used";
    in->send(requestPdu(22, 77, 16000 - 24));
    EXPECT_EQ(u32At(out->readPdu(), 24), 0x1C010002u);
    EXPECT_EQ(out->readPdu(), rts::flowControlAck(48000, 65536, testCookie(0x20)));
    EXPECT_EQ(proxy->flowCounters().receiveWindowAvailable, 65536u);
}

// A client that sends more than the receive window while no answers come
// (the processing thread is busy) is not read on: what the gateway holds of
// it stays bounded.
TEST_F(ProxyTest, AFloodingClientIsNotReadBeyondTheReceiveWindow) {
    testutil::CapturedLogger capture("RPCProxy");
    std::promise<void> release;
    boost::asio::post(*processingIo, [done = release.get_future().share()] { done.wait(); });
    const Bytes request = requestPdu(30, 1, 8000);
    std::thread flood([&] {
        try {
            for (int i = 0; i < 200; ++i) in->send(request);  // 1.6 MB, never answered
        } catch (const std::exception&) {
            // the gateway closed the channel
        }
    });
    EXPECT_TRUE(capture->waitForStart(log4cplus::DEBUG_LOG_LEVEL, "IN channel paused"));
    std::this_thread::sleep_for(300ms);
    const auto received = proxy->flowCounters().totalBytesReceived;
    EXPECT_LT(received, 65536u + request.size()) << "read on past the window";
    // Answers open the window again: the channel is read on.
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (proxy->flowCounters().totalBytesReceived == received && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_GT(proxy->flowCounters().totalBytesReceived, received);
    proxy->onChannelClosed();  // the flooding client's writes end with its connection
    flood.join();
}

// An answer longer than the client's receive fragment size goes out as
// fragments (MS-RPCE 3.3.1.5.2), none longer than that size.
TEST_F(ProxyTest, AnswersLongerThanTheClientsFragmentAreSplit) {
    in->send(bindPdu(rpcpdu::kPtypeBind, 2, {{kTsProxySyntax, {kNdr20Syntax}}}, 1024));
    out->readPdu();
    std::thread writer([&] { proxy->writeResponsePacket(responseRecord(40, 5000, 0x77)); });
    std::size_t stub = 0, fragments = 0;
    for (bool last = false; !last;) {
        const Bytes fragment = out->readPdu();
        ASSERT_GE(fragment.size(), 24u);
        ASSERT_LE(fragment.size(), 1024u);
        EXPECT_EQ(u32At(fragment, 12), 40u);
        EXPECT_EQ((fragment[3] & rpcpdu::PFC_FIRST_FRAG) != 0, fragments == 0);
        EXPECT_EQ(u32At(fragment, 16), 5000u - stub) << "alloc_hint";
        for (std::size_t i = 24; i < fragment.size(); ++i) ASSERT_EQ(fragment[i], 0x77);
        stub += fragment.size() - 24;
        ++fragments;
        last = (fragment[3] & rpcpdu::PFC_LAST_FRAG) != 0;
    }
    writer.join();
    EXPECT_EQ(stub, 5000u);
    EXPECT_GE(fragments, 5u);
}

// The shutdown wakes writers that wait for the window (the first answer
// takes most of it) before anything else;
// two shutdowns at once run it once, and neither waits for the other's
// writers.
TEST_F(ProxyTest, ShutdownWakesWaitingWritersAndRunsOnce) {
    std::vector<std::thread> writers;
    std::atomic<int> returned{0};
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&, i] {
            proxy->writeResponsePacket(responseRecord(static_cast<std::uint32_t>(50 + i), 40000 - 24));
            ++returned;
        });
    }
    std::this_thread::sleep_for(100ms);
    std::thread a([&] { proxy->shutdown(); });
    std::thread b([&] { proxy->shutdown(); });
    a.join();
    b.join();
    for (auto& w : writers) w.join();
    EXPECT_EQ(returned.load(), 3);
    EXPECT_TRUE(proxy->isClosing());
}

// A SetupReceivePipe call of the tunnel.
Bytes setupReceivePipeCall(std::uint32_t callId) {
    ByteWriter w;
    w.writeU32LE(static_cast<std::uint32_t>(tsproxy::kTunnelContextHandle.size()));
    w.writeU16LE(0);
    w.writeU16LE(static_cast<std::uint16_t>(tsproxy::Opnum::SetupReceivePipe));
    w.writeBytes(tsproxy::kTunnelContextHandle.data(), tsproxy::kTunnelContextHandle.size());
    return clientPdu(rpcpdu::kPtypeRequest, 0x03, callId, w.bytes());
}

// The OUT channel's recycling fails (its watchdog, an administrator's
// disconnect) while the end of the connection writes the final PDU of the
// first of two noted receive-pipe calls, between that PDU's test of the
// failure and its write. The end completes all the same: nothing thrown
// out of it, the channels closed, the threads joined, and a later caller
// of the shutdown returns.
class FinalPduDuringAFailedRecycling : public ProxyTest {
protected:
    void TearDown() override {
        TSGateWayPacker::setPipeSetupSeam(nullptr);
        ProxyTest::TearDown();
    }
    // Two SetupReceivePipe calls noted and not run yet; the first final
    // PDU written meets the failed recycling.
    void noteTwoCallsAndFailTheRecyclingAtTheFinalPdu() {
        auto written = finalWritten.get_future().share();
        TSGateWayPacker::setPipeSetupSeam([this, cookie = testCookie(0x10), written](
                                              TSGateWayPacker::PipeSetupStep step, const std::array<std::uint8_t, 16>& of) {
            if (of != cookie) return;
            if (step == TSGateWayPacker::PipeSetupStep::Arrived && ++noted == 2) bothNoted.set_value();
            // The processing thread runs the calls only once the end met them.
            if (step == TSGateWayPacker::PipeSetupStep::Decoded) written.wait_for(5s);
        });
        proxy->setFinalPipeSeam([this] {
            if (finals++ != 0) return;
            proxy->recycleFailed = true;
            finalWritten.set_value();
        });
        in->send(setupReceivePipeCall(70));
        in->send(setupReceivePipeCall(71));
        ASSERT_EQ(bothNoted.get_future().wait_for(5s), std::future_status::ready);
    }
    // Runs an end of the connection; a caller that never returns fails the
    // program (it cannot be joined).
    void expectReturns(const std::function<void()>& end, const char* what) {
        auto done = std::async(std::launch::async, end);
        if (done.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << what << " never returns";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_NO_THROW(done.get()) << what;
    }
    void expectEnded() {
        expectReturns([this] { proxy->shutdown(); }, "a later shutdown");
        EXPECT_GE(finals.load(), 1);
        EXPECT_TRUE(in->connection->isClosing());
        EXPECT_TRUE(out->connection->isClosing());
    }

    std::promise<void> bothNoted, finalWritten;
    std::atomic<int> noted{0};
    std::atomic<int> finals{0};
};

TEST_F(FinalPduDuringAFailedRecycling, TheChannelsEndCompletes) {
    noteTwoCallsAndFailTheRecyclingAtTheFinalPdu();
    expectReturns([this] { proxy->onChannelClosed(); }, "the end of the channels");
    expectEnded();
}

TEST_F(FinalPduDuringAFailedRecycling, TheShutdownCompletes) {
    noteTwoCallsAndFailTheRecyclingAtTheFinalPdu();
    expectReturns([this] { proxy->shutdown(); }, "the shutdown");
    expectReturns([this] { proxy->endChannels(); }, "the close of the channels");
    expectEnded();
}

// CloseTunnel closes the channels on the processing thread; the shutdown
// that the channels' end starts on another thread may be joining that
// thread already. The processing thread must not wait for that shutdown.
TEST_F(ProxyTest, ProcessingThreadDoesNotAwaitTheShutdownThatJoinsIt) {
    std::promise<void> entered;
    std::atomic<bool> handlerReturned{false};
    boost::asio::post(*processingIo, [&] {
        entered.set_value();
        while (!proxy->isClosing()) std::this_thread::sleep_for(1ms);  // the other shutdown runs
        proxy->closeChannels();
        handlerReturned = true;
    });
    entered.get_future().wait();
    auto shutdown = std::async(std::launch::async, [&] { proxy->shutdown(); });
    if (shutdown.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "the shutdown and the processing thread wait for each other\n");
        std::abort();  // a deadlock cannot be unwound
    }
    EXPECT_TRUE(handlerReturned);
}

}  // namespace
}  // namespace kwq::testing
