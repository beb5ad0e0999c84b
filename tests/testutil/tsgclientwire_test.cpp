// The gateway client's bytes: its requests are FreeRDP's byte for byte, its
// RTS PDUs and bind are what the gateway's readers take, and its answer
// readers take what the gateway's builders write.
#include "testutil/tsgclientwire.h"

#include <gtest/gtest.h>

#include "radu/wire/fixtures.h"
#include "radu/wire/operations.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"
#include "testutil/hex.h"

namespace kwq::testutil::tsgwire {
namespace {

namespace fixtures = tsproxy::fixtures;

// Sixteen consecutive bytes starting at `first`: cookie(0x20) is 0x20 through 0x2f, so cookies
// built from different starts differ.
Cookie cookie(std::uint8_t first) {
    Cookie c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(first + i);
    return c;
}

// Turns the fixture's hex handle into a 20-byte context handle shared by every stub and answer
// case.
ContextHandle handle() {
    ContextHandle h{};
    const auto bytes = unhex(fixtures::kHandle);
    std::copy(bytes.begin(), bytes.end(), h.begin());
    return h;
}

tsproxy::TsgPacket versionCapsPacket() {
    tsproxy::TsgPacket p;
    p.body = freeRdpVersionCaps();
    return p;
}

// Each builder must reproduce its fixture byte for byte; comparing hex strings makes a mismatch
// readable in the failure output.
TEST(TsgClientWire, RequestStubsAreFreeRdps) {
    EXPECT_EQ(hex(createTunnelStub(versionCapsPacket())), hex(unhex(fixtures::kCreateTunnel)));
    // Without the trailer the stub is the fixture's prefix; the end offset is doubled because each
    // byte is two hex digits.
    EXPECT_EQ(hex(createTunnelStub(versionCapsPacket(), false)),
              hex(unhex(fixtures::kCreateTunnel)).substr(0, 2 * fixtures::kCreateTunnelPacketEnd));
    EXPECT_EQ(hex(authorizeTunnelStub(handle(), quarRequest(L"TESTCLIENT"))), hex(unhex(fixtures::kAuthorizeTunnel)));
    EXPECT_EQ(hex(makeTunnelCallStub(handle(), 1)), hex(unhex(fixtures::kMakeTunnelCall)));
    EXPECT_EQ(hex(createChannelStub(handle(), {L"rdhost"}, 3389)), hex(unhex(fixtures::kCreateChannel)));
    // With n = 5 the head announces totalDataBytes 9 and buffer1Length 5, and the five bytes of
    // "hello" follow the 32-byte head.
    const auto head = sendToServerHead(handle(), 5);
    Bytes send(head.begin(), head.end());
    for (char c : std::string("hello")) send.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(hex(send), hex(unhex(fixtures::kSendToServer)));
    EXPECT_EQ(hex(contextStub(handle())), hex(unhex(fixtures::kHandle)));
}

TEST(TsgClientWire, ValuesTheLibraryRefusesRaise) {
    // One name more than the library's limit makes the NDR writer refuse, which finish() turns
    // into the exception.
    const std::vector<std::wstring> tooMany(tsproxy::kMaxResourceNames + 1, L"host");
    EXPECT_THROW(createChannelStub(handle(), tooMany, 3389), std::invalid_argument);
}

// What the gateway's builders write, read back by opnum.
TEST(TsgClientWire, AnswersOfTheGatewayReadBack) {
    using tsproxy::Opnum;
    // A packet carrying version caps, so the CreateTunnel read-back below can check a nested
    // field.
    tsproxy::QuarEncResponse quarEnc;
    quarEnc.versionCaps = freeRdpVersionCaps();
    const tsproxy::TsgPacket tunnelPacket{quarEnc};
    tsproxy::PacketResponse response;
    response.flags = tsproxy::TSG_PACKET_TYPE_QUARREQUEST;
    response.responseData = Bytes{};
    const tsproxy::TsgPacket responsePacket{response};

    struct Case {
        Opnum opnum;
        bool packet;
        std::uint32_t id;
        std::uint32_t result;
        ContextHandle context;
        Bytes pdu;
    };
    // Each case names the fields readAnswer must return; the pdu starts empty and is filled by the
    // builder call below with the same index.
    std::vector<Case> cases = {
        {Opnum::CreateTunnel, true, 17, 0, handle(), {}},
        {Opnum::CreateTunnel, false, 0, 0x800759D8, {}, {}},  // a refusal has no context
        {Opnum::AuthorizeTunnel, true, 0, 23016, {}, {}},
        {Opnum::MakeTunnelCall, false, 0, 5, {}, {}},
        {Opnum::CreateChannel, false, 9, 0, handle(), {}},
        {Opnum::CloseChannel, false, 0, 1226, handle(), {}},
        {Opnum::SendToServer, false, 0, 0x800759D8, {}, {}},
    };
    ASSERT_TRUE(tsproxy::buildCreateTunnelAnswer(cases[0].pdu, 2, &tunnelPacket, handle(), 17, 0));
    ASSERT_TRUE(tsproxy::buildCreateTunnelAnswer(cases[1].pdu, 2, nullptr, handle(), 0, 0x800759D8));
    ASSERT_TRUE(tsproxy::buildPacketAnswer(cases[2].pdu, 3, &responsePacket, 23016));
    ASSERT_TRUE(tsproxy::buildPacketAnswer(cases[3].pdu, 4, nullptr, 5));
    tsproxy::buildCreateChannelAnswer(cases[4].pdu, 5, handle(), 9, 0);
    tsproxy::buildCloseAnswer(cases[5].pdu, 6, handle(), 1226);
    tsproxy::buildResultAnswer(cases[6].pdu, 7, 0x800759D8);

    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.opnum));
        const auto opnum = static_cast<std::uint16_t>(c.opnum);
        // The stub starts after the PDU header the builders write.
        const std::uint8_t* stub = c.pdu.data() + tsproxy::kPduHeaderLength;
        const std::size_t length = c.pdu.size() - tsproxy::kPduHeaderLength;
        OperationAnswer out;
        const auto status = readAnswer(opnum, stub, length, out);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(out.packet.has_value(), c.packet);
        EXPECT_EQ(out.id, c.id);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.context, c.context);
        // Every shorter stub is refused.
        for (std::size_t cut = 0; cut < length; ++cut) EXPECT_FALSE(readAnswer(opnum, stub, cut, out)) << cut;
    }
    OperationAnswer tunnel;
    // Rereads the first CreateTunnel answer to look inside its packet: the version caps must come
    // back with the 0x1F capability they were built with.
    ASSERT_TRUE(readAnswer(1, cases[0].pdu.data() + 24, cases[0].pdu.size() - 24, tunnel));
    const auto& read = std::get<tsproxy::QuarEncResponse>(tunnel.packet->body);
    ASSERT_TRUE(read.versionCaps);
    EXPECT_EQ(read.versionCaps->tsgCaps.at(0).capabilities, 0x1Fu);
    // An opnum without an answer of its own.
    EXPECT_FALSE(readAnswer(5, cases[6].pdu.data() + 24, 4, tunnel));
}

// Each client PDU must have its fixed size and be accepted by the gateway's own reader, which must
// return the fields that were written.
TEST(TsgClientWire, RtsPdusAreWhatTheGatewayReads) {
    const auto a1 = connA1(cookie(1), cookie(0x20), 8192);
    ASSERT_EQ(a1.size(), 76u);
    const auto readA1 = rts::readConnA1(a1.data(), a1.size());
    EXPECT_EQ(readA1.virtualConnectionCookie, cookie(1));
    EXPECT_EQ(readA1.outChannelCookie, cookie(0x20));
    EXPECT_EQ(readA1.receiveWindowSize, 8192u);

    // The defaults supply channel lifetime 0x40000000 and keep-alive 300000, checked below.
    const auto b1 = connB1(cookie(1), cookie(0x40), cookie(0x60));
    ASSERT_EQ(b1.size(), 104u);
    const auto readB1 = rts::readConnB1(b1.data(), b1.size());
    EXPECT_EQ(readB1.virtualConnectionCookie, cookie(1));
    EXPECT_EQ(readB1.inChannelCookie, cookie(0x40));
    EXPECT_EQ(readB1.channelLifetime, 0x40000000u);
    EXPECT_EQ(readB1.clientKeepalive, 300000u);
    EXPECT_EQ(readB1.associationGroupId, cookie(0x60));

    const auto ack = flowControlAckWithDestination(123456, 65536, cookie(0x20));
    std::uint32_t received = 0, window = 0;
    ASSERT_TRUE(rts::isFlowControlAckWithDestination(ack.data(), ack.size(), received, window));
    EXPECT_EQ(received, 123456u);
    EXPECT_EQ(window, 65536u);
    const auto p = ping();
    EXPECT_TRUE(rts::isPing(p.data(), p.size()));

    // The client's part of an OUT channel recycling.
    const auto a3 = outR1A3(cookie(1), cookie(0x20), cookie(0x21), 32768);
    ASSERT_EQ(a3.size(), 96u);
    // The new OUT channel's A3 must be recognised as a recycling PDU before its cookies are read.
    EXPECT_TRUE(rts::isRecycleVariant(a3.data(), a3.size()));
    const auto readA3 = rts::readOutR1A3(a3.data(), a3.size());
    EXPECT_EQ(readA3.virtualConnectionCookie, cookie(1));
    EXPECT_EQ(readA3.predecessorChannelCookie, cookie(0x20));
    EXPECT_EQ(readA3.successorChannelCookie, cookie(0x21));
    EXPECT_EQ(readA3.receiveWindowSize, 32768u);
    const auto c1 = outR2C1();
    ASSERT_EQ(c1.size(), 24u);
    EXPECT_TRUE(rts::isOutR2C1(c1.data(), c1.size(), true));
    const auto a7 = outR2A7(cookie(0x21));
    ASSERT_EQ(a7.size(), 56u);
    // The client's OUT_R2/A7 must pass the gateway's OUT_R1/A7 check.
    EXPECT_TRUE(rts::isOutR1A7(a7.data(), a7.size(), true));
}

TEST(TsgClientWire, ReadsTheGatewaysRtsPdus) {
    RtsPdu pdu;
    // The gateway's CONN/C2 carries three commands; only ReceiveWindowSize is checked by value.
    const auto c2 = rts::connC2(65536);
    ASSERT_TRUE(readRts(c2.data(), c2.size(), pdu));
    EXPECT_EQ(pdu.flags, rts::RTS_FLAG_NONE);
    ASSERT_EQ(pdu.commands.size(), 3u);
    ASSERT_TRUE(pdu.find(rts::ReceiveWindowSize));
    EXPECT_EQ(pdu.find(rts::ReceiveWindowSize)->value, 65536u);

    const auto ack = rts::flowControlAck(1000, 65536, cookie(0x40));
    // The same `pdu` is reused, since readRts replaces it wholly on success.
    ASSERT_TRUE(readRts(ack.data(), ack.size(), pdu));
    EXPECT_EQ(pdu.flags, rts::RTS_FLAG_OTHER_CMD);
    const auto* flow = pdu.find(rts::FlowControlAck);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->value, 1000u);
    EXPECT_EQ(flow->window, 65536u);
    EXPECT_EQ(flow->cookie, cookie(0x40));

    // Gateway PDUs of several kinds must each parse with no unknown command and no leftover length
    // mismatch.
    for (const auto& gatewayPdu : {rts::connA3(), rts::outR1A1(), rts::outR1A6(), rts::outR1A10(), rts::echoResponse()})
        EXPECT_TRUE(readRts(gatewayPdu.data(), gatewayPdu.size(), pdu)) << hex(gatewayPdu);

    // Cut short, or a command type that does not exist: refused.
    for (std::size_t cut = 0; cut < c2.size(); ++cut) EXPECT_FALSE(readRts(c2.data(), cut, pdu)) << cut;
    auto unknown = c2;
    // Byte 20 is the first byte of the first command's type, just after the 20-byte header; 0x7f
    // there makes an unknown type.
    unknown[20] = 0x7f;
    EXPECT_FALSE(readRts(unknown.data(), unknown.size(), pdu));
}

TEST(TsgClientWire, BindAndAuth3AreFreeRdps) {
    const Bytes token = {1, 2, 3, 4, 5, 6, 7, 8};
    // Call id 2, auth level 5 and the default 4088-byte fragments in both directions.
    const auto bind = bindPdu(2, 5, token);
    rpcpdu::BindRequest request;
    ASSERT_EQ(rpcpdu::readBind(bind.data(), bind.size(), request), rpcpdu::PduError::None);
    EXPECT_EQ(request.header.callId, 2u);
    EXPECT_EQ(request.header.pfcFlags, 0x17);
    EXPECT_EQ(request.maxXmitFrag, 4088);
    EXPECT_EQ(request.maxRecvFrag, 4088);
    ASSERT_EQ(request.contexts.size(), 2u);
    for (const auto& context : request.contexts) EXPECT_EQ(context.abstractSyntax, rpcpdu::kTsProxySyntax);
    EXPECT_EQ(request.contexts[0].transferSyntaxes.at(0), rpcpdu::kNdr20Syntax);
    EXPECT_TRUE(rpcpdu::isBtfnSyntax(request.contexts[1].transferSyntaxes.at(0)));
    EXPECT_EQ(rpcpdu::btfnFeatures(request.contexts[1].transferSyntaxes.at(0)), 3);
    ASSERT_TRUE(request.auth);
    // 16 header bytes plus the 100-byte body put the sec_trailer at 116, and its 8 bytes put the
    // token at 124.
    EXPECT_EQ(request.auth->offset, 116u);
    EXPECT_EQ(request.auth->authType, 10);
    EXPECT_EQ(request.auth->authLevel, 5);
    EXPECT_EQ(Bytes(bind.begin() + 124, bind.end()), token);

    // In rpc_auth_3 the body is only the 4 bytes of fragment sizes, so the trailer sits at 16 + 4
    // = 20.
    const auto auth3 = auth3Pdu(2, 6, token);
    rpcpdu::Frame frame;
    ASSERT_EQ(rpcpdu::readFrame(auth3.data(), auth3.size(), rpcpdu::kCommonHeaderLength, frame),
              rpcpdu::PduError::None);
    EXPECT_EQ(frame.header.ptype, rpcpdu::kPtypeAuth3);
    EXPECT_EQ(frame.header.pfcFlags, 0x13);
    ASSERT_TRUE(frame.auth);
    EXPECT_EQ(frame.auth->offset, 20u);
    EXPECT_EQ(frame.auth->authLevel, 6);
}

}  // namespace
}  // namespace kwq::testutil::tsgwire
