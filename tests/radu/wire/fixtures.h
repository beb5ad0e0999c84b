// Request stubs in the shape FreeRDP 2 sends them (libfreerdp/core/gateway/
// tsg.c), answer stubs laid out field by field from MS-TSGU's IDL with the
// referent numbering of a MIDL stub, and the framing of a signed request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "radu/wire/pdu.h"
#include "testutil/hex.h"

namespace kwq::tsproxy::fixtures {

using Bytes = std::vector<std::uint8_t>;
using testutil::unhex;

// The tunnel context handle the gateway hands out.
inline const std::string kHandle = "00000000 5119fbd5 ba341d27 c3f58b33 5b98a944";

// TsProxyCreateTunnel: a VERSIONCAPS packet offering one NAP capability
// (0x1F), then the 60 bytes FreeRDP appends. The packet ends at byte 48.
inline const std::string kCreateTunnel =
    "43560000 43560000 00000200"  // packetId VERSIONCAPS, union discriminant, arm pointer
    "52544356"                    // tsgHeader: ComponentId TS_GATEWAY_TRANSPORT, PacketId VERSIONCAPS
    "04000200 01000000"           // tsgCaps pointer, numCapabilities 1
    "0100 0100 0000 0000"         // majorVersion 1, minorVersion 1, quarantineCapabilities 0, padding
    "01000000"                    // tsgCaps: MaxCount 1
    "01000000 01000000 1f000000"  // capabilityType NAP, discriminant, capabilities
    "8ae31371 02f43671 01000400 01000000 02402800"
    "dd65e244 af7dcd42 85603cdb 6e7a2729 01000300"
    "045d888a eb1cc911 9fe80800 2b104860 02000000";
constexpr std::size_t kCreateTunnelPacketEnd = 48;

// TsProxyAuthorizeTunnel: the tunnel handle, then a QUARREQUEST with the
// machine name "TESTCLIENT" and a non-null empty data pointer.
inline const std::string kAuthorizeTunnel =
    kHandle +
    "52510000 52510000 00000200"  // packetId QUARREQUEST, discriminant, arm pointer
    "00000000"                    // flags
    "04000200 0b000000"           // machineName pointer, nameLength 11
    "08000200 00000000"           // data pointer, dataLen 0
    "0b000000 00000000 0b000000"  // machineName: MaxCount, Offset, ActualCount
    "540045005300540043004c00490045004e005400 0000"
    "0000"       // alignment
    "00000000";  // data: MaxCount 0

// TsProxyMakeTunnelCall: the tunnel handle, procId 1, a MSGREQUEST packet.
inline const std::string kMakeTunnelCall =
    kHandle +
    "01000000"                    // procId TSG_TUNNEL_CALL_ASYNC_MSG_REQUEST
    "52470000 52470000 00000200"  // packetId MSGREQUEST_PACKET, discriminant, arm pointer
    "01000000";                   // maxMessagesPerBatch

// TsProxyCreateChannel: the tunnel handle, one resource name "rdhost", no
// alternate names, Port = (3389 << 16) | 3.
inline const std::string kCreateChannel =
    kHandle +
    "00000200 01000000"           // resourceName pointer, numResourceNames 1
    "00000000 0000 0000"          // alternateResourceNames null, numAlternateResourceNames 0, padding
    "03003d0d"                    // Port
    "01000000 04000200"           // resourceName: MaxCount 1, the string's pointer
    "07000000 00000000 07000000"  // MaxCount, Offset, ActualCount
    "7200640068006f0073007400 0000";

// TsProxySendToServer: the channel handle, big-endian totalDataBytes 9,
// numBuffers 1, buffer1Length 5, then "hello".
inline const std::string kSendToServer = kHandle + "00000009 00000001 00000005 68656c6c6f";

// A REAUTH packet (8-byte aligned) carrying a VERSIONCAPS packet.
inline const std::string kReauthVersionCaps =
    "50520000 50520000 00000200"  // packetId REAUTH, discriminant, arm pointer
    "00000000"                    // alignment of TSG_PACKET_REAUTH to 8
    "8877665544332211"            // tunnelContext 0x1122334455667788
    "43560000 43560000 04000200"  // packetId VERSIONCAPS, discriminant, pointer
    "52544356 08000200 01000000 0100 0100 0000 0000"
    "01000000 01000000 01000000 1f000000";

// An AUTH packet: the version caps embedded, a 4-byte cookie.
inline const std::string kAuth =
    "54400000 54400000 00000200"  // packetId AUTH, discriminant, arm pointer
    "52544356 04000200 01000000 0100 0100 0000"
    "0000"                        // alignment
    "04000000 08000200"           // cookieLen 4, cookie pointer
    "01000000 01000000 01000000 1f000000"  // tsgCaps
    "04000000 deadbeef";                   // cookie: MaxCount 4, the bytes

// A request PDU as FreeRDP frames it: one fragment, the stub padded to 4,
// a security trailer (RPC_C_AUTHN_WINNT, integrity) and a 16-byte verifier.
inline Bytes requestPdu(std::uint16_t opnum, std::uint32_t callId, const Bytes& stub) {
    const std::size_t pad = (4 - stub.size() % 4) % 4;
    const std::size_t length = 24 + stub.size() + pad + 8 + 16;
    ByteWriter w;
    w.writeBytes(unhex("05000003 10000000"));
    w.writeU16LE(static_cast<std::uint16_t>(length));
    w.writeU16LE(16);
    w.writeU32LE(callId);
    w.writeU32LE(static_cast<std::uint32_t>(stub.size()));
    w.writeU16LE(0);
    w.writeU16LE(opnum);
    w.writeBytes(stub);
    w.writeZeros(pad);
    w.writeBytes(unhex("0a05"));  // auth_type, auth_level
    w.writeU8(static_cast<std::uint8_t>(pad));
    w.writeZeros(5);  // auth_reserved, auth_context_id
    w.writeBytes(unhex("01000000 0102030405060708 00000000"));
    return w.take();
}

// A stub in a buffer of exactly its size (so that AddressSanitizer sees a
// read past its end) with the request it belongs to.
struct Stub {
    Bytes bytes;
    RequestPdu pdu;

    explicit Stub(const Bytes& data, bool littleEndian = true) : bytes(data.begin(), data.end()) {
        pdu.stub = bytes.data();
        pdu.stubLength = bytes.size();
        pdu.littleEndian = littleEndian;
    }
    explicit Stub(const std::string& hexText, bool littleEndian = true) : Stub(unhex(hexText), littleEndian) {}
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;
};

}  // namespace kwq::tsproxy::fixtures
