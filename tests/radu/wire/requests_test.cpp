// Decoding the requests FreeRDP 2 sends, the other request arms, and
// requests in big-endian data representation.
#include <gtest/gtest.h>

#include "radu/wire/operations.h"
#include "radu/wire/tsgpacket.h"
#include "fixtures.h"

namespace kwq::tsproxy {
namespace {

using namespace fixtures;

// Returns the packet's body as arm T, or throws with the packet id it actually holds, so a wrong
// arm fails the test with a readable message.
template <typename T>
const T& arm(const TsgPacket& packet) {
    const T* body = std::get_if<T>(&packet.body);
    if (!body) throw std::runtime_error("unexpected packet arm " + std::to_string(packet.packetId()));
    return *body;
}

// Checks a version-caps packet that carries exactly one NAP capability, version 1.1 and no
// quarantine capabilities; the ASSERT on the count returns before tsgCaps[0] is read when the list
// is empty.
void expectOneNapCapability(const VersionCaps& caps, std::uint32_t value) {
    EXPECT_EQ(caps.tsgHeader.componentId, TS_GATEWAY_TRANSPORT);
    EXPECT_EQ(caps.tsgHeader.packetId, TSG_PACKET_TYPE_VERSIONCAPS);
    ASSERT_EQ(caps.tsgCaps.size(), 1u);
    EXPECT_EQ(caps.tsgCaps[0].capabilityType, TSG_CAPABILITY_TYPE_NAP);
    EXPECT_EQ(caps.tsgCaps[0].capabilities, value);
    EXPECT_EQ(caps.majorVersion, 1);
    EXPECT_EQ(caps.minorVersion, 1);
    EXPECT_EQ(caps.quarantineCapabilities, 0);
}

TEST(TsProxyRequests, FreeRdpCreateTunnelDecodesFromItsPduAndIgnoresTheTrailingBytes) {
    const Bytes pdu = requestPdu(1, 2, unhex(kCreateTunnel));
    RequestPdu request;
    ASSERT_TRUE(parseRequestPdu(pdu.data(), pdu.size(), request));
    EXPECT_EQ(request.opnum, static_cast<std::uint16_t>(Opnum::CreateTunnel));
    EXPECT_EQ(request.callId, 2u);
    // The stub length of 108 includes FreeRDP's trailing bytes after the packet, so decoding must
    // succeed without the packet filling the stub.
    EXPECT_EQ(request.stubLength, 108u);
    EXPECT_EQ(request.allocHint, 108u);

    CreateTunnelRequest decoded;
    const WireStatus status = decodeCreateTunnel(request, decoded);
    // On failure the status carries its reason, which is streamed into the test output.
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(decoded.packet.packetId(), TSG_PACKET_TYPE_VERSIONCAPS);
    // The capability word is the value FreeRDP sends, checked unchanged.
    expectOneNapCapability(arm<VersionCaps>(decoded.packet), 0x1F);
}

TEST(TsProxyRequests, FreeRdpAuthorizeTunnelCarriesTheMachineNameAndAnEmptyDataArray) {
    // Stub wraps the fixture's hex stub in a request PDU; its pdu is what the decoders take.
    Stub stub(kAuthorizeTunnel);
    AuthorizeTunnelRequest decoded;
    const WireStatus status = decodeAuthorizeTunnel(stub.pdu, decoded);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(decoded.tunnelContext, kTunnelContextHandle);
    const auto& quar = arm<QuarRequest>(decoded.packet);
    EXPECT_EQ(quar.flags, 0u);
    EXPECT_EQ(quar.machineName, L"TESTCLIENT");
    // nameLength counts UTF-16 units including the terminating zero: ten letters of TESTCLIENT
    // plus one gives 11.
    EXPECT_EQ(quar.nameLength, 11u);
    ASSERT_TRUE(quar.data.has_value());  // a pointer to no bytes, not a null pointer
    EXPECT_TRUE(quar.data->empty());
}

TEST(TsProxyRequests, FreeRdpMakeTunnelCallAndCreateChannel) {
    Stub call(kMakeTunnelCall);
    MakeTunnelCallRequest message;
    ASSERT_TRUE(decodeMakeTunnelCall(call.pdu, message));
    EXPECT_EQ(message.procId, 1u);
    EXPECT_EQ(arm<MsgRequest>(message.packet).maxMessagesPerBatch, 1u);

    Stub channel(kCreateChannel);
    CreateChannelRequest endpoint;
    const WireStatus status = decodeCreateChannel(channel.pdu, endpoint);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(endpoint.tunnelContext, kTunnelContextHandle);
    EXPECT_EQ(endpoint.endpoint.resourceName, std::vector<std::wstring>{L"rdhost"});
    EXPECT_TRUE(endpoint.endpoint.alternateResourceNames.empty());
    // Port packs two 16-bit values: 3389 in the high half and 3 in the low half, so 3389 << 16 | 3
    // = 0x0D3D0003.
    EXPECT_EQ(endpoint.endpoint.Port, (3389u << 16) | 3u);
}

TEST(TsProxyRequests, ContextHandleOfTheCloseAndPipeCalls) {
    Stub stub(kHandle);
    ContextHandle handle{};
    // The stub is only the 20-byte context handle, which is all the close and pipe calls carry.
    ASSERT_TRUE(decodeContextHandle(stub.pdu, handle));
    EXPECT_EQ(handle, kTunnelContextHandle);
}

TEST(TsProxyRequests, ReauthAndAuthArmsDecode) {
    Stub reauth(kReauthVersionCaps);
    CreateTunnelRequest decoded;
    WireStatus status = decodeCreateTunnel(reauth.pdu, decoded);
    ASSERT_TRUE(status) << status.error();
    const auto& packet = arm<PacketReauth>(decoded.packet);
    EXPECT_EQ(packet.tunnelContext, 0x1122334455667788u);
    EXPECT_EQ(packet.initialPacketId(), TSG_PACKET_TYPE_VERSIONCAPS);
    // initialPacket is a variant of its own, read with std::get after initialPacketId named the
    // arm.
    expectOneNapCapability(std::get<VersionCaps>(packet.initialPacket), 0x1F);

    Stub auth(kAuth);
    status = decodeCreateTunnel(auth.pdu, decoded);
    ASSERT_TRUE(status) << status.error();
    const auto& authPacket = arm<PacketAuth>(decoded.packet);
    expectOneNapCapability(authPacket.tsgVersionCaps, 0x1F);
    // The cookie decodes to exactly the four bytes that were sent.
    EXPECT_EQ(authPacket.cookie, unhex("deadbeef"));
}

// A REAUTH that carries an AUTH packet, behind a context handle: its
// referent starts at stub byte 32, 8-aligned counted from the stub's start
// (though not from the packet's first byte at 20).
TEST(TsProxyRequests, ReauthWithAuthAlignsItsReferentFromTheStubStart) {
    // The 20-byte handle and 12 bytes of REAUTH header put the 8-byte tunnelContext at stub offset
    // 32. That is aligned from the stub start but sits at offset 12 from the packet start. A
    // decoder aligning from the packet start would skip 4 more bytes and read a wrong
    // tunnelContext instead of 1.
    const std::string stub = kHandle +
                             "50520000 50520000 00000200"  // at 20: REAUTH, discriminant, pointer
                             // at 32, already 8-aligned: tunnelContext, AUTH, discriminant, pointer
                             "0100000000000000 54400000 54400000 04000200"
                             "52544356 00000000 00000000 0100 0100 0000 0000"  // no caps
                             "00000000 00000000";                             // cookieLen 0, null cookie
    Stub s(stub);
    AuthorizeTunnelRequest decoded;
    const WireStatus status = decodeAuthorizeTunnel(s.pdu, decoded);
    ASSERT_TRUE(status) << status.error();
    const auto& packet = arm<PacketReauth>(decoded.packet);
    EXPECT_EQ(packet.tunnelContext, 1u);
    const auto& auth = std::get<PacketAuth>(packet.initialPacket);
    EXPECT_TRUE(auth.tsgVersionCaps.tsgCaps.empty());
    EXPECT_TRUE(auth.cookie.empty());
}

// Encoding what was decoded gives FreeRDP's bytes back: its referent ids
// are numbered as ours are, so this checks both directions at once.
TEST(TsProxyRequests, ReencodingReproducesTheRequestBytes) {
    // The CreateTunnel packet without FreeRDP's trailing bytes, REAUTH, AUTH.
    const Bytes createTunnel = unhex(kCreateTunnel);
    // Only the bytes up to kCreateTunnelPacketEnd are kept, because the writer never produces
    // FreeRDP's trailing bytes and the comparison would fail on them.
    const Bytes packets[] = {Bytes(createTunnel.begin(), createTunnel.begin() + kCreateTunnelPacketEnd),
                             unhex(kReauthVersionCaps), unhex(kAuth)};
    for (const Bytes& packet : packets) {
        Stub stub(packet);
        CreateTunnelRequest decoded;
        ASSERT_TRUE(decodeCreateTunnel(stub.pdu, decoded));
        NdrWriter again;
        writePacket(again, decoded.packet);
        ASSERT_TRUE(again.ok()) << again.error();
        // Hex strings are compared so that a mismatch shows where the bytes differ.
        EXPECT_EQ(testutil::hex(again.bytes()), testutil::hex(stub.bytes));
    }

    Stub authorize(kAuthorizeTunnel);
    AuthorizeTunnelRequest quar;
    ASSERT_TRUE(decodeAuthorizeTunnel(authorize.pdu, quar));
    NdrWriter q;
    // The AuthorizeTunnel stub starts with the context handle, so it is written raw ahead of the
    // packet to rebuild the same byte sequence.
    q.raw(quar.tunnelContext.data(), quar.tunnelContext.size());
    writePacket(q, quar.packet);
    EXPECT_EQ(testutil::hex(q.bytes()), testutil::hex(authorize.bytes));

    Stub channel(kCreateChannel);
    CreateChannelRequest endpoint;
    ASSERT_TRUE(decodeCreateChannel(channel.pdu, endpoint));
    NdrWriter c;
    c.raw(endpoint.tunnelContext.data(), endpoint.tunnelContext.size());
    writeEndpointInfo(c, endpoint.endpoint);
    EXPECT_EQ(testutil::hex(c.bytes()), testutil::hex(channel.bytes));
}

// The round trip uses several names in both lists, and one character outside the Basic
// Multilingual Plane. That character takes two UTF-16 units on the wire and must decode back to
// the same wstring.
TEST(TsProxyRequests, AlternateNamesFollowTheResourceNames) {
    EndpointInfo endpoint;
    endpoint.resourceName = {L"a", L"bb"};
    endpoint.alternateResourceNames = {L"c", L"d", L"\u00e9\U0001F600"};
    endpoint.Port = (3390u << 16) | 3u;
    NdrWriter w;
    writeEndpointInfo(w, endpoint);
    ASSERT_TRUE(w.ok()) << w.error();
    // The written bytes go through a Stub, so the reader sees them at the offset a received
    // request would put them.
    Stub stub(w.bytes());
    NdrReader r(stub.pdu.stub, stub.pdu.stubLength);
    EndpointInfo decoded;
    readEndpointInfo(r, decoded);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(decoded.resourceName, endpoint.resourceName);
    EXPECT_EQ(decoded.alternateResourceNames, endpoint.alternateResourceNames);
    // Only the high 16 bits of Port are checked for the round trip.
    EXPECT_EQ(decoded.Port >> 16, 3390u);
}

// A text ends at its first zero unit, as a C reader of the string sees it.
TEST(TsProxyRequests, ResourceNameEndsAtItsFirstZeroUnit) {
    std::string stub = kCreateChannel;
    const std::string name = "7200640068006f0073007400 0000";
    // Only one unit is changed to zero and the unit count stays the same, so every NDR length in
    // the stub still matches.
    stub.replace(stub.find(name), name.size(), "7200640000006f0073007400 0000");  // "rd\0ost"
    Stub s(stub);
    CreateChannelRequest decoded;
    ASSERT_TRUE(decodeCreateChannel(s.pdu, decoded));
    EXPECT_EQ(decoded.endpoint.resourceName, std::vector<std::wstring>{L"rd"});
}

// Big-endian integers (drep[0] high nibble 0): every count, pointer and
// UTF-16 unit is swapped; the context handle stays as sent.
TEST(TsProxyRequests, BigEndianRequestsDecode) {
    // The false argument builds the PDU with big-endian data representation. nameLength 3 counts
    // P, C and the terminating zero, and each unit is sent high byte first.
    Stub quar(kHandle +
                  "00005152 00005152 00020000 00000000"  // QUARREQUEST, discriminant, pointer, flags
                  "00020004 00000003 00020008 00000000"  // machineName pointer, nameLength 3, data, dataLen 0
                  "00000003 00000000 00000003 0050 0043 0000 0000"
                  "00000000",
              false);
    AuthorizeTunnelRequest authorize;
    WireStatus status = decodeAuthorizeTunnel(quar.pdu, authorize);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(authorize.tunnelContext, kTunnelContextHandle);
    EXPECT_EQ(arm<QuarRequest>(authorize.packet).machineName, L"PC");

    // A CreateTunnel stub has no context handle, so the packet starts at stub byte 0.
    Stub reauth("00005250 00005250 00020000 00000000 1122334455667788 00005643 00005643 00020004"
                "5452 5643 00020008 00000001 0001 0001 0000 0000 00000001 00000001 00000001 0000001f",
                false);
    CreateTunnelRequest tunnel;
    status = decodeCreateTunnel(reauth.pdu, tunnel);
    ASSERT_TRUE(status) << status.error();
    const auto& packet = arm<PacketReauth>(tunnel.packet);
    EXPECT_EQ(packet.tunnelContext, 0x1122334455667788u);
    expectOneNapCapability(std::get<VersionCaps>(packet.initialPacket), 0x1F);

    // The procId follows the handle directly, so a big-endian 2 must decode as 2.
    Stub call(kHandle + "00000002 00004752 00004752 00020000 00000001", false);
    MakeTunnelCallRequest message;
    ASSERT_TRUE(decodeMakeTunnelCall(call.pdu, message));
    EXPECT_EQ(message.procId, 2u);
}

}  // namespace
}  // namespace kwq::tsproxy
