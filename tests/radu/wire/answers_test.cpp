// The answer PDUs of every operation, byte for byte: the 24-byte header,
// the packet with its referents numbered from the out-packet pointer
// (0x00020000) as FreeRDP expects, and the trailing parameters.
#include <gtest/gtest.h>

#include "common/textconv.h"
#include "fixtures.h"
#include "radu/wire/operations.h"

namespace kwq::tsproxy {
namespace {

using namespace fixtures;
using testutil::hex;

// Each test builds a packet, encodes it with one of the build*Answer functions and compares the
// hex of the result with an expected string that opens with header(). Most of them then pass the
// PDU to expectPacketReadsBack, which decodes the packet and encodes it again to check that both
// directions agree. The remaining tests cover the edges: null packets, the size limits of string
// messages, answers too long for a 16-bit frag_length, and values outside their range. Those must
// fail with a matching error and leave the caller's PDU untouched.
constexpr std::uint32_t kCallId = 2;

// Builds the DCE/RPC response header: version 5.0, type 2 (response), flags 3 (first and last
// fragment), little-endian data representation, the given frag_length, no auth, call id 2, the
// given alloc_hint and a zero context id. Both arguments are little-endian hex, so "8800" is 136
// bytes and "70000000" is 112, which is 136 minus the 24 header bytes.
std::string header(const std::string& fragLength, const std::string& allocHint) {
    return "05000203 10000000" + fragLength + "0000 02000000" + allocHint + "00000000";
}

// The first three GUID fields go on the wire little-endian, so the expected bytes read 33221100
// 5544 7766, and the last eight bytes follow in order.
Guid testNonce() { return Guid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}; }

// A QUARENC_RESPONSE whose versionCaps carries a single NAP capability holding `negotiated`.
QuarEncResponse quarEncResponse(std::uint32_t negotiated) {
    QuarEncResponse q;
    q.nonce = testNonce();
    VersionCaps caps;
    caps.tsgHeader = {TS_GATEWAY_TRANSPORT, static_cast<std::uint16_t>(TSG_PACKET_TYPE_VERSIONCAPS)};
    caps.tsgCaps = {Capability{TSG_CAPABILITY_TYPE_NAP, negotiated}};
    caps.majorVersion = 1;
    caps.minorVersion = 1;
    q.versionCaps = caps;
    return q;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
// return void. The two true flags appear in the expected bytes as display and consent-mandatory.
TsgPacket consentPacket(const std::wstring& text) {
    CapsResponse caps;
    caps.pktQuarEncResponse = quarEncResponse(0xD);
    caps.pktConsentMessage.msgID = 1;
    caps.pktConsentMessage.msgType = TSG_ASYNC_MESSAGE_CONSENT_MESSAGE;
    caps.pktConsentMessage.isMsgPresent = 1;
    StringMessage message;
    EXPECT_TRUE(makeStringMessage(text, true, true, message));
    caps.pktConsentMessage.stringMessage = message;
    return TsgPacket{caps};
}

// The encoded packet reads back to the same bytes: the decoder takes every
// arm, answers included.
void expectPacketReadsBack(const Bytes& pdu) {
    // Decoding starts after the 24-byte header and reads the top-level referent pointer first,
    // because writePacket is preceded by w.pointer(true) on the way back. Only the first w.size()
    // stub bytes are compared: the trailing parameters (handle, tunnel id, result) follow the
    // packet and are not re-encoded.
    Stub stub(Bytes(pdu.begin() + kPduHeaderLength, pdu.end()));
    NdrReader r(stub.pdu.stub, stub.pdu.stubLength);
    ASSERT_TRUE(r.pointer());
    TsgPacket packet;
    readPacket(r, packet);
    ASSERT_TRUE(r.ok()) << r.error();
    NdrWriter w;
    w.pointer(true);
    writePacket(w, packet);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(hex(w.bytes()), hex(Bytes(stub.bytes.begin(), stub.bytes.begin() + w.size())));
}

TEST(TsProxyAnswers, CreateTunnelWithQuarEncResponse) {
    const TsgPacket packet{quarEncResponse(0x9)};
    Bytes pdu;
    ASSERT_TRUE(buildCreateTunnelAnswer(pdu, kCallId, &packet, kTunnelContextHandle, 1, 0));
    const std::string expected = header("8800", "70000000") +
                                 "00000200"                    // the out-packet pointer
                                 "52450000 52450000 04000200"  // QUARENC_RESPONSE, discriminant, arm
                                 "00000000 00000000 00000000"  // flags, certChainLen, null certChainData
                                 "33221100 5544 7766 8899aabbccddeeff"  // nonce
                                 "08000200"                             // versionCaps pointer
                                 "52544356 0c000200 01000000 0100 0100 0000 0000"
                                 "01000000 01000000 01000000 09000000"  // one NAP capability: 9
                                 + kHandle +
                                 "01000000"   // tunnel id
                                 "00000000";  // result
    EXPECT_EQ(hex(pdu), hex(unhex(expected)));
    // Spare capacity for a security trailer means that appending up to kSecurityTrailerRoom bytes
    // will not make the vector reallocate.
    EXPECT_GE(pdu.capacity(), pdu.size() + kSecurityTrailerRoom);
    expectPacketReadsBack(pdu);
}

// The consent answer: versionCaps is the third pointer (0x00020008), the
// consent message's the fourth, its buffer the sixth; a 20-unit text has
// msgBytes 42, MaxCount 42 and ActualCount 21.
TEST(TsProxyAnswers, CreateTunnelWithConsentCapsResponse) {
    const TsgPacket packet = consentPacket(L"Please accept terms.");
    const auto& message = *std::get<CapsResponse>(packet.body).pktConsentMessage.stringMessage;
    EXPECT_EQ(message.msgBytes, 42u);

    Bytes pdu;
    ASSERT_TRUE(buildCreateTunnelAnswer(pdu, kCallId, &packet, kTunnelContextHandle, 7, 0));
    // frag_length 0xe4 is 228 bytes; the alloc_hint 0xcc is 204, which is 228 minus 24.
    const std::string expected =
        header("e400", "cc000000") +
        "00000200"
        "50430000 50430000 04000200"                                   // CAPS_RESPONSE, discriminant, arm
        "00000000 00000000 00000000 33221100 5544 7766 8899aabbccddeeff"  // flags, certChain, nonce
        "08000200"                                                     // versionCaps pointer
        "01000000 01000000 01000000"                                   // msgID, msgType consent, isMsgPresent
        "01000000 0c000200"                                            // discriminant, consent message pointer
        "52544356 10000200 01000000 0100 0100 0000 0000"               // versionCaps
        "01000000 01000000 01000000 0d000000"                          // its capability
        "01000000 01000000 2a000000 14000200"  // display, consent mandatory, msgBytes 42, msgBuffer pointer
        "2a000000 00000000 15000000"           // MaxCount 42, Offset 0, ActualCount 21
        "50006c006500610073006500200061006300630065007000740020007400650072006d0073002e00 0000"
        "0000"  // alignment of the handle
        + kHandle +
        "07000000 00000000";
    EXPECT_EQ(hex(pdu), hex(unhex(expected)));
    expectPacketReadsBack(pdu);
}

TEST(TsProxyAnswers, AuthorizeTunnelWithResponse) {
    // responseData is an empty but present buffer. It gets a non-null pointer (08000200) and a
    // conformant array with MaxCount 0. A missing buffer would get a null pointer instead.
    PacketResponse response;
    response.flags = TSG_PACKET_TYPE_QUARREQUEST;
    response.responseData = Bytes{};  // a pointer to no bytes
    response.redirectionFlags.enableAllRedirections = 1;
    const TsgPacket packet{response};
    Bytes pdu;
    ASSERT_TRUE(buildPacketAnswer(pdu, kCallId, &packet, 0));
    // frag_length 0x60 is 96 and alloc_hint 0x48 is 72. The flags value QUARREQUEST appears as
    // 52510000.
    const std::string expected = header("6000", "48000000") +
                                 "00000200"
                                 "52500000 52500000 04000200"           // RESPONSE, discriminant, arm
                                 "52510000 00000000 08000200 00000000"  // flags, reserved, responseData, length 0
                                 "01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                                 "00000000"   // responseData: MaxCount 0
                                 "00000000";  // result
    EXPECT_EQ(hex(pdu), hex(unhex(expected)));
    expectPacketReadsBack(pdu);
}

TEST(TsProxyAnswers, MakeTunnelCallWithServiceMessage) {
    MsgResponse response;
    response.msgID = 7;
    response.msgType = TSG_ASYNC_MESSAGE_SERVICE_MESSAGE;
    response.isMsgPresent = 1;
    StringMessage message;
    // The flags true and false show up below as display set and consent not required. "Maintenance
    // at 5" is 16 characters, so with the terminator it is 17 UTF-16 units (ActualCount 0x11) and
    // 34 bytes (msgBytes 0x22). The final "0000" pads those 34 bytes to a 4-byte boundary before
    // the result.
    ASSERT_TRUE(makeStringMessage(L"Maintenance at 5", true, false, message));
    response.stringMessage = message;
    const TsgPacket packet{response};
    Bytes pdu;
    ASSERT_TRUE(buildPacketAnswer(pdu, kCallId, &packet, 0));
    const std::string expected = header("8000", "68000000") +
                                 "00000200"
                                 "50470000 50470000 04000200"           // MESSAGE_PACKET, discriminant, arm
                                 "07000000 02000000 01000000"           // msgID, service message, present
                                 "02000000 08000200"                    // discriminant, message pointer
                                 "01000000 00000000 22000000 0c000200"  // display, no consent, msgBytes 34
                                 "22000000 00000000 11000000"           // MaxCount 34, Offset, ActualCount 17
                                 "4d00610069006e00740065006e0061006e006300650020006100740020003500 0000"
                                 "0000"
                                 "00000000";
    EXPECT_EQ(hex(pdu), hex(unhex(expected)));
    expectPacketReadsBack(pdu);
}

// No packet is announced where there is none.
TEST(TsProxyAnswers, RefusalsCarryANullPacketPointer) {
    Bytes pdu;
    // With no packet, only a null pointer precedes the parameters: 4 pointer bytes, 20 handle
    // bytes, the tunnel id 4 and the result, giving frag_length 0x38, which is 56. The result
    // 0x800759E9 appears little-endian as e9590780.
    ASSERT_TRUE(buildCreateTunnelAnswer(pdu, kCallId, nullptr, kTunnelContextHandle, 4, 0x800759E9));
    EXPECT_EQ(hex(pdu), hex(unhex(header("3800", "20000000") + "00000000" + std::string(40, '0') +
                                  "04000000 e9590780")));

    // 24 header bytes, a null pointer and the result 5 make 32 bytes (0x20).
    ASSERT_TRUE(buildPacketAnswer(pdu, kCallId, nullptr, 5));
    EXPECT_EQ(hex(pdu), hex(unhex(header("2000", "08000000") + "00000000 05000000")));
}

TEST(TsProxyAnswers, HandleAndResultAnswers) {
    ContextHandle handle{};
    // Each handle byte is distinct, so any reordering or truncation by the encoder shows up in the
    // hex.
    for (std::size_t i = 0; i < handle.size(); ++i) handle[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::string handleHex = hex(handle);
    Bytes pdu;
    buildCreateChannelAnswer(pdu, kCallId, handle, 3, 0);
    // 52 bytes is 24 header bytes, a 20-byte handle, the channel id 3 and the result. The close
    // answer drops the channel id (48 bytes), and the plain result answer is 28 bytes, with 23005
    // = 0x59DD written as dd590000.
    EXPECT_EQ(hex(pdu), hex(unhex(header("3400", "1c000000") + handleHex + "03000000 00000000")));
    buildCloseAnswer(pdu, kCallId, handle, 0);
    EXPECT_EQ(hex(pdu), hex(unhex(header("3000", "18000000") + handleHex + "00000000")));
    buildResultAnswer(pdu, kCallId, 23005);
    EXPECT_EQ(hex(pdu), hex(unhex(header("1c00", "04000000") + "dd590000")));
    EXPECT_GE(pdu.capacity(), pdu.size() + kSecurityTrailerRoom);
}

TEST(TsProxyAnswers, StringMessageSizes) {
    StringMessage message;
    // Even empty text counts its terminator: one UTF-16 unit, 2 bytes. The emoji is a surrogate
    // pair, so with the terminator it is 3 units, 6 bytes.
    ASSERT_TRUE(makeStringMessage(L"", false, false, message));
    EXPECT_EQ(message.msgBytes, 2u);
    ASSERT_TRUE(makeStringMessage(L"\U0001F600", false, false, message));  // two UTF-16 units
    EXPECT_EQ(message.msgBytes, 6u);

    // 32767 characters plus the terminator make 32768 units, 65536 bytes, the top of msgBytes's
    // range. One more character fails, and so does 32766 characters plus a surrogate pair, since
    // that also reaches 32768 units before the terminator.
    const std::wstring longest(32767, L'x');
    EXPECT_TRUE(messageTextFits(longest));
    ASSERT_TRUE(makeStringMessage(longest, true, true, message));
    EXPECT_EQ(message.msgBytes, 65536u);
    EXPECT_FALSE(messageTextFits(longest + L"x"));
    EXPECT_FALSE(messageTextFits(std::wstring(32766, L'x') + L"\U0001F600"));
    const WireStatus status = makeStringMessage(longest + L"x", true, true, message);
    EXPECT_FALSE(status);
    EXPECT_NE(status.error().find("32768"), std::string::npos) << status.error();
    // The failed call leaves `message` as the previous successful call left it, so msgBytes is
    // still 65536.
    EXPECT_EQ(message.msgBytes, 65536u);  // unchanged
}

// A consent answer longer than one PDU's 16-bit frag_length is left for
// the RPC engine to fragment: frag_length 0, alloc_hint the stub length.
TEST(TsProxyAnswers, AnswerBeyondSixteenBitsHasNoFragLength) {
    const TsgPacket packet = consentPacket(std::wstring(32767, L'x'));
    Bytes pdu;
    ASSERT_TRUE(buildCreateTunnelAnswer(pdu, kCallId, &packet, kTunnelContextHandle, 1, 0));
    ASSERT_GT(pdu.size(), kMaxPduLength);
    ByteReader r(pdu);
    // fragLength starts at 1 so that reading 0 proves the field was actually read. frag_length
    // sits at offset 8 and alloc_hint at offset 16 of the header.
    std::uint16_t fragLength = 1;
    std::uint32_t allocHint = 0;
    ASSERT_TRUE(r.seek(8) && r.readU16LE(fragLength) && r.seek(16) && r.readU32LE(allocHint));
    EXPECT_EQ(fragLength, 0);
    EXPECT_EQ(allocHint, pdu.size() - kPduHeaderLength);
}

// Values outside the IDL fail the build and leave the caller's PDU alone.
TEST(TsProxyAnswers, ValuesOutsideTheirRangeFailToEncode) {
    // Each case corrupts one field of an otherwise valid packet. It is encoded over a PDU
    // prefilled with {1, 2, 3}; the build must fail, its error must contain the quoted text, and
    // the three bytes must survive. The CapsResponse and QuarEncResponse cases go through
    // buildPacketAnswer too, so the checks sit in the packet encoder whatever the operation.
    // shortBuffer sets msgBytes to 20, below the 42 its text needs, and hugeBuffer sets it to
    // 65537, one past the top.
    struct Case {
        const char* what;
        TsgPacket packet;
        const char* error;
    };
    QuarEncResponse manyCaps = quarEncResponse(1);
    manyCaps.versionCaps->tsgCaps.resize(33);
    CapsResponse shortBuffer = std::get<CapsResponse>(consentPacket(L"Please accept terms.").body);
    shortBuffer.pktConsentMessage.stringMessage->msgBytes = 20;
    CapsResponse hugeBuffer = std::get<CapsResponse>(consentPacket(L"x").body);
    hugeBuffer.pktConsentMessage.stringMessage->msgBytes = 65537;
    MsgResponse unknownType;
    unknownType.msgType = 4;
    PacketResponse bigData;
    bigData.responseData = Bytes(24001);
    QuarEncResponse otherCapability = quarEncResponse(1);
    otherCapability.versionCaps->tsgCaps[0].capabilityType = 2;
    const Case cases[] = {
        {"33 capabilities", TsgPacket{manyCaps}, "numCapabilities: 33 is outside its range 0..32"},
        {"msgBytes below the text", TsgPacket{shortBuffer}, "exceeds its size 20"},
        {"msgBytes 65537", TsgPacket{hugeBuffer}, "msgBytes: 65537 is outside its range 0..65536"},
        {"message type 4", TsgPacket{unknownType}, "unknown message type 4"},
        {"24001 response bytes", TsgPacket{bigData}, "responseDataLen: 24001 is outside its range 0..24000"},
        {"capability type 2", TsgPacket{otherCapability}, "unknown capability type 2"},
    };
    for (const auto& c : cases) {
        Bytes pdu = {1, 2, 3};
        const WireStatus status = buildPacketAnswer(pdu, kCallId, &c.packet, 0);
        EXPECT_FALSE(status) << c.what;
        EXPECT_NE(status.error().find(c.error), std::string::npos) << c.what << ": " << status.error();
        EXPECT_EQ(pdu, (Bytes{1, 2, 3})) << c.what;
    }
}

}  // namespace
}  // namespace kwq::tsproxy
