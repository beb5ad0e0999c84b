// The tunnel call that carries service messages, through a virtual
// connection's engine over real TLS channels: what the client reads on its
// OUT channel for MakeTunnelCall requests and for the timer's delivery
// (sendAdminMessage posted onto the processing thread, as the application
// context posts it). The requests carry no packet security here.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <thread>

#include "radu/tsgateway.h"
#include "radu/wire/tsgpacket.h"
#include "rpc/rpcproxyfixture.h"

namespace kwq::testing {
namespace {

using namespace tsproxy;

constexpr std::uint32_t kRegister = 1;
constexpr std::uint32_t kCancel = 2;
constexpr std::uint32_t kOperationAborted = 995;
constexpr std::uint16_t kUnknownOpnum = 77;

std::uint32_t u32At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16) |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// TsProxyMakeTunnelCall as FreeRDP sends it: the tunnel handle, the
// procedure id, a MSGREQUEST packet.
Bytes makeTunnelCall(std::uint32_t callId, std::uint32_t procId) {
    NdrWriter stub;
    stub.raw(kTunnelContextHandle.data(), kTunnelContextHandle.size());
    stub.u32(procId);
    writePacket(stub, TsgPacket{MsgRequest{1}});
    ByteWriter w;
    w.writeU32LE(static_cast<std::uint32_t>(stub.size()));
    w.writeU16LE(0);
    w.writeU16LE(static_cast<std::uint16_t>(Opnum::MakeTunnelCall));
    w.writeBytes(stub.bytes());
    return clientPdu(rpcpdu::kPtypeRequest, 0x03, callId, w.bytes());
}

// A MakeTunnelCall answer read back: the packet (if any) and the result.
struct Answer {
    std::uint32_t callId = 0;
    std::optional<TsgPacket> packet;
    std::uint32_t result = 0;
};

Answer readAnswerStub(std::uint32_t callId, const Bytes& stub) {
    Answer answer;
    answer.callId = callId;
    NdrReader r(stub.data(), stub.size());
    if (r.pointer()) {
        answer.packet.emplace();
        readPacket(r, *answer.packet);
    }
    answer.result = r.u32();
    EXPECT_TRUE(r.ok()) << r.error();
    return answer;
}

// The text and id of a service-message answer.
std::pair<std::wstring, std::uint32_t> serviceMessageOf(const Answer& answer) {
    EXPECT_EQ(answer.result, 0u);
    if (!answer.packet) return {L"(no packet)", 0};
    const auto& message = std::get<MsgResponse>(answer.packet->body);
    EXPECT_EQ(message.msgType, TSG_ASYNC_MESSAGE_SERVICE_MESSAGE);
    return {message.stringMessage->msgBuffer.value_or(L""), message.msgID};
}

class ProxyServiceMessages : public ProxyTest {
protected:
    void admit() {
        proxy->tunnelRecord().authorized = true;
        proxy->tunnelRecord().state = TunnelState::AUTHORIZED;
    }
    // The next PDU on the OUT channel, a whole answer of one fragment.
    Answer readAnswer() {
        const Bytes pdu = out->readPdu();
        EXPECT_GE(pdu.size(), 28u);
        if (pdu.size() < 28) return {};
        EXPECT_EQ(pdu[2], rpcpdu::kPtypeResponse);
        EXPECT_EQ(pdu[3], rpcpdu::PFC_FIRST_FRAG | rpcpdu::PFC_LAST_FRAG);
        EXPECT_EQ(u32At(pdu, 16), pdu.size() - 24) << "alloc_hint";
        return readAnswerStub(u32At(pdu, 12), Bytes(pdu.begin() + 24, pdu.end()));
    }
    // The timer's delivery, as the application context posts it.
    void deliver() {
        boost::asio::post(*processingIo, [this] { proxy->packer().sendAdminMessage(); });
    }
    // Nothing was written before now: a request of an unknown operation
    // sent now is answered by the next PDU (requests and deliveries run in
    // order on the processing thread).
    void expectNothingWritten() {
        in->send(requestPdu(99, kUnknownOpnum, 0));
        const Bytes next = out->readPdu();
        ASSERT_GE(next.size(), 28u);
        EXPECT_EQ(next[2], rpcpdu::kPtypeFault);
        EXPECT_EQ(u32At(next, 12), 99u) << "an answer came before";
    }
};

// A due message answers the registering call at once; the next call waits
// until a new message id comes with the timer, which answers it once.
TEST_F(ProxyServiceMessages, ADueMessageIsAnsweredAtOnceAndTheNextCallWaitsForTheTimer) {
    admit();
    registry.setServiceMessage(true, L"Maintenance at 22:00", 1);
    in->send(makeTunnelCall(4, kRegister));
    const Answer first = readAnswer();
    EXPECT_EQ(first.callId, 4u);
    EXPECT_EQ(serviceMessageOf(first), std::make_pair(std::wstring(L"Maintenance at 22:00"), 1u));

    in->send(makeTunnelCall(5, kRegister));
    deliver();  // the message of id 1 was shown
    expectNothingWritten();

    registry.setServiceMessage(true, L"Maintenance moved to 23:00", 2);
    deliver();
    const Answer later = readAnswer();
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
    const Answer aborted = readAnswer();
    EXPECT_EQ(aborted.callId, 6u);
    EXPECT_FALSE(aborted.packet);
    EXPECT_EQ(aborted.result, kOperationAborted);
    const Answer cancel = readAnswer();
    EXPECT_EQ(cancel.callId, 7u);
    EXPECT_FALSE(cancel.packet);
    EXPECT_EQ(cancel.result, 0u);

    registry.setServiceMessage(true, L"Maintenance", 1);
    deliver();
    expectNothingWritten();

    // A cancel with no call waiting answers itself only.
    in->send(makeTunnelCall(8, kCancel));
    const Answer alone = readAnswer();
    EXPECT_EQ(alone.callId, 8u);
    EXPECT_EQ(alone.result, 0u);
    expectNothingWritten();
}

// A refused call is answered with 5 and never waits: neither the timer nor
// a cancel answers it again.
TEST_F(ProxyServiceMessages, ARefusedCallIsAnsweredWithFiveAndNeverWaits) {
    registry.setServiceMessage(true, L"Maintenance", 1);
    in->send(makeTunnelCall(9, kRegister));  // no tunnel admitted
    Answer refused = readAnswer();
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
    const Answer cancel = readAnswer();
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
    // Another answer takes all of the window but 40 bytes.
    const std::size_t filler = kClientWindow - 40;
    std::thread other([&] { proxy->writeResponsePacket(responseRecord(50, filler - 24)); });
    EXPECT_EQ(out->readPdu().size(), filler);
    other.join();

    registry.setServiceMessage(true, L"Maintenance", 1);
    deliver();
    EXPECT_EQ(out->read(1, 300ms).size(), 0u) << "written beyond the client's window";
    in->send(flowControlAckFromClient(static_cast<std::uint32_t>(filler), kClientWindow, testCookie(0x40)));
    const Answer answer = readAnswer();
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
        EXPECT_EQ(u32At(fragment, 12), 12u);
        EXPECT_EQ((fragment[3] & rpcpdu::PFC_FIRST_FRAG) != 0, fragments == 0);
        stub.insert(stub.end(), fragment.begin() + 24, fragment.end());
        ++fragments;
        last = (fragment[3] & rpcpdu::PFC_LAST_FRAG) != 0;
    }
    EXPECT_GE(fragments, 6u);
    EXPECT_EQ(serviceMessageOf(readAnswerStub(12, stub)), std::make_pair(text, 1u));
}

}  // namespace
}  // namespace kwq::testing
