// The tunnel call that carries service messages, through a virtual
// connection's engine over real TLS channels: what the client reads on its
// OUT channel for MakeTunnelCall requests and for the timer's delivery
// (sendAdminMessage posted onto the processing thread, as the application
// context posts it). The requests carry no packet security here.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <thread>

#include "radu/tsgateway.h"
#include "rpc/rpcproxyfixture.h"

namespace kwq::testing {
namespace {

using namespace tsproxy;

constexpr std::uint32_t kRegister = 1;
constexpr std::uint32_t kCancel = 2;
constexpr std::uint32_t kOperationAborted = 995;

class ProxyServiceMessages : public ProxyTest {
protected:
    void admit() {
        proxy->tunnelRecord().authorized = true;
        proxy->tunnelRecord().state = TunnelState::AUTHORIZED;
    }
    TunnelCallAnswer readAnswer() { return readTunnelCallAnswer(out->readPdu()); }
    // The timer's delivery, as the application context posts it.
    void deliver() {
        boost::asio::post(*processingIo, [this] { proxy->packer().sendAdminMessage(); });
    }
    void expectNothingWritten() { kwq::testing::expectNothingWritten(*in, *out); }
};

// A due message answers the registering call at once; the next call waits
// until a new message id comes with the timer, which answers it once.
TEST_F(ProxyServiceMessages, ADueMessageIsAnsweredAtOnceAndTheNextCallWaitsForTheTimer) {
    admit();
    registry.setServiceMessage(true, L"Maintenance at 22:00", 1);
    in->send(makeTunnelCall(4, kRegister));
    const TunnelCallAnswer first = readAnswer();
    EXPECT_EQ(first.callId, 4u);
    EXPECT_EQ(serviceMessageOf(first), std::make_pair(std::wstring(L"Maintenance at 22:00"), 1u));

    in->send(makeTunnelCall(5, kRegister));
    deliver();  // the message of id 1 was shown
    expectNothingWritten();

    registry.setServiceMessage(true, L"Maintenance moved to 23:00", 2);
    deliver();
    const TunnelCallAnswer later = readAnswer();
    EXPECT_EQ(later.callId, 5u);
    EXPECT_EQ(serviceMessageOf(later), std::make_pair(std::wstring(L"Maintenance moved to 23:00"), 2u));

    // The call is answered: a newer message finds no call to answer.
    registry.setServiceMessage(true, L"Cancelled", 3);
    deliver();
    expectNothingWritten();
}

// The cancel completes the waiting call (ERROR_OPERATION_ABORTED) and
// itself (0), neither with a packet; later deliveries answer nothing.
TEST_F(ProxyServiceMessages, ACancelCompletesTheWaitingCallAndItself) {
    admit();
    in->send(makeTunnelCall(6, kRegister));
    in->send(makeTunnelCall(7, kCancel));
    const TunnelCallAnswer aborted = readAnswer();
    EXPECT_EQ(aborted.callId, 6u);
    EXPECT_FALSE(aborted.packet);
    EXPECT_EQ(aborted.result, kOperationAborted);
    const TunnelCallAnswer cancel = readAnswer();
    EXPECT_EQ(cancel.callId, 7u);
    EXPECT_FALSE(cancel.packet);
    EXPECT_EQ(cancel.result, 0u);

    registry.setServiceMessage(true, L"Maintenance", 1);
    deliver();
    expectNothingWritten();

    // A cancel with no call waiting answers itself only.
    in->send(makeTunnelCall(8, kCancel));
    const TunnelCallAnswer alone = readAnswer();
    EXPECT_EQ(alone.callId, 8u);
    EXPECT_EQ(alone.result, 0u);
    expectNothingWritten();
}

// A refused call is answered with 5 and never waits: neither the timer nor
// a cancel answers it again.
TEST_F(ProxyServiceMessages, ARefusedCallIsAnsweredWithFiveAndNeverWaits) {
    registry.setServiceMessage(true, L"Maintenance", 1);
    in->send(makeTunnelCall(9, kRegister));  // no tunnel admitted
    TunnelCallAnswer refused = readAnswer();
    EXPECT_EQ(refused.callId, 9u);
    EXPECT_FALSE(refused.packet);
    EXPECT_EQ(refused.result, ERROR_ACCESS_DENIED_RESULT);

    admit();
    in->send(makeTunnelCall(10, 3));
    refused = readAnswer();
    EXPECT_EQ(refused.callId, 10u);
    EXPECT_EQ(refused.result, ERROR_ACCESS_DENIED_RESULT);

    deliver();
    in->send(makeTunnelCall(11, kCancel));
    const TunnelCallAnswer cancel = readAnswer();
    EXPECT_EQ(cancel.callId, 11u) << "a refused call was answered again";
    EXPECT_EQ(cancel.result, 0u);
}

// The message that answers a waiting call is a normal answer: it waits for
// room in the client's receive window, and it is not the receive pipe's
// last PDU (the pipe still gets its own end).
TEST_F(ProxyServiceMessages, TheMessageAnswerWaitsForTheClientsWindow) {
    admit();
    in->send(makeTunnelCall(13, kRegister));
    expectNothingWritten();
    // Two other answers (no PDU is longer than half the window) take all
    // of it but 40 bytes.
    const std::size_t filler = kClientWindow - 40;
    std::thread other([&] {
        proxy->writeResponsePacket(responseRecord(50, kClientWindow / 2 - 24));
        proxy->writeResponsePacket(responseRecord(51, kClientWindow / 2 - 40 - 24));
    });
    EXPECT_EQ(out->readPdu().size(), kClientWindow / 2);
    EXPECT_EQ(out->readPdu().size(), kClientWindow / 2 - 40);
    other.join();

    registry.setServiceMessage(true, L"Maintenance", 1);
    deliver();
    EXPECT_EQ(out->read(1, 300ms).size(), 0u) << "written beyond the client's window";
    in->send(flowControlAckFromClient(static_cast<std::uint32_t>(filler), kClientWindow, testCookie(0x40)));
    const TunnelCallAnswer answer = readAnswer();
    EXPECT_EQ(answer.callId, 13u);
    EXPECT_EQ(serviceMessageOf(answer), std::make_pair(std::wstring(L"Maintenance"), 1u));
    EXPECT_FALSE(proxy->finalPipeSent.load());
}

// A message answer longer than the client's receive fragment size goes out
// in fragments of at most that size, which together carry the answer.
TEST_F(ProxyServiceMessages, AMessageLongerThanTheClientsFragmentIsSplit) {
    in->send(bindPdu(rpcpdu::kPtypeBind, 2, {{rpcpdu::kTsProxySyntax, {rpcpdu::kNdr20Syntax}}}, 1024));
    ASSERT_EQ(out->readPdu()[2], rpcpdu::kPtypeBindAck);
    admit();
    in->send(makeTunnelCall(12, kRegister));
    expectNothingWritten();

    const std::wstring text(3000, L'm');
    registry.setServiceMessage(true, text, 1);
    deliver();
    Bytes stub;
    std::size_t fragments = 0;
    for (bool last = false; !last;) {
        const Bytes fragment = out->readPdu();
        ASSERT_GE(fragment.size(), 24u);
        ASSERT_LE(fragment.size(), 1024u);
        EXPECT_EQ(fragment[2], rpcpdu::kPtypeResponse);
        EXPECT_EQ(u32LE(fragment, 12), 12u);
        EXPECT_EQ((fragment[3] & rpcpdu::PFC_FIRST_FRAG) != 0, fragments == 0);
        stub.insert(stub.end(), fragment.begin() + 24, fragment.end());
        ++fragments;
        last = (fragment[3] & rpcpdu::PFC_LAST_FRAG) != 0;
    }
    EXPECT_GE(fragments, 6u);
    EXPECT_EQ(serviceMessageOf(readTunnelCallStub(12, stub)), std::make_pair(text, 1u));
}

}  // namespace
}  // namespace kwq::testing
