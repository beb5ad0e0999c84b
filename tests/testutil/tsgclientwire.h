// TEST HELPER ONLY: the bytes a gateway client sends and reads, as FreeRDP
// 2's RPC gateway transport (libfreerdp/core/gateway) lays them out: the
// client's RTS PDUs (MS-RPCH 2.2.4), a reader of the RTS PDUs the gateway
// sends, the bind and rpc_auth_3 (C706 12.6, MS-RPCE 2.2.2), the TsProxy
// request stubs (MS-TSGU 3.1.4, built with the gateway's NDR library) and
// readers of the answer stubs. Pure code over bytes; the gateway client
// (tsgclient.h) moves them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "radu/wire/ndr.h"
#include "radu/wire/pdu.h"
#include "radu/wire/tsgpacket.h"

namespace kwq::testutil::tsgwire {

using Bytes = std::vector<std::uint8_t>;
using Cookie = std::array<std::uint8_t, 16>;
using tsproxy::ContextHandle;

// ---- RTS PDUs of the client (flags and layouts as FreeRDP writes them) ------------

// CONN/A1 on the OUT channel, 76 bytes: Version 1, the connection and OUT
// channel cookies, the client's receive window.
Bytes connA1(const Cookie& connection, const Cookie& outChannel, std::uint32_t receiveWindow);
// CONN/B1 on the IN channel, 104 bytes: Version 1, the connection and IN
// channel cookies, channel lifetime, keep-alive interval, association group.
Bytes connB1(const Cookie& connection, const Cookie& inChannel, const Cookie& associationGroup,
             std::uint32_t channelLifetime = 0x40000000, std::uint32_t keepAlive = 300000);
// FlowControlAckWithDestination on the IN channel, 56 bytes: flags 0x0002,
// Destination FDOutProxy (3), then the ack of the OUT channel's bytes.
Bytes flowControlAckWithDestination(std::uint32_t bytesReceived, std::uint32_t availableWindow,
                                    const Cookie& outChannel);
// Ping, 20 bytes: flags 0x0001, no command (the answer to the gateway's Ping).
Bytes ping();
// The client's part of OUT channel recycling, as FreeRDP plays it (the R2
// variant of MS-RPCH 3.2.2.5.5): OUT_R1/A3 on the new OUT channel, 96 bytes
// (flags 0x0004, Version 1, the connection, predecessor and successor
// cookies, the client's receive window); OUT_R2/C1 on the new channel, 24
// bytes (flags 0x0001, Empty); OUT_R2/A7 on the IN channel, 56 bytes (flags
// 0x0010, Destination 2, the successor cookie, Version 1).
Bytes outR1A3(const Cookie& connection, const Cookie& predecessor, const Cookie& successor,
              std::uint32_t receiveWindow);
Bytes outR2C1();
Bytes outR2A7(const Cookie& successor);

// ---- RTS PDUs the gateway sends -----------------------------------------------------

// One command; the fields a command type does not have stay 0.
struct RtsCommand {
    std::uint32_t type = 0;
    std::uint32_t value = 0;    // 32-bit commands; FlowControlAck: BytesReceived
    std::uint32_t window = 0;   // FlowControlAck: AvailableWindow
    Cookie cookie{};            // Cookie, AssociationGroupId; FlowControlAck: ChannelCookie
};
struct RtsPdu {
    std::uint16_t flags = 0;
    std::vector<RtsCommand> commands;
    // The first command of that type, or null.
    const RtsCommand* find(std::uint32_t type) const;
};
// Reads every command of an RTS PDU of `length` bytes (frag_length must be
// `length`); false for a PDU that is not RTS or whose commands do not fit.
bool readRts(const std::uint8_t* pdu, std::size_t length, RtsPdu& out);

// ---- bind and rpc_auth_3 ----------------------------------------------------------------

// The bind FreeRDP sends: call 2, pfc 0x17, fragments of `maxFrag` both
// ways, association group 0, context 0 TsProxy 1.3 over NDR 2.0, context 1
// the same interface with bind-time feature negotiation (6cb71c2c-9812-4540,
// features 3); with `authLevel` not 0 a sec_trailer (auth type 10, that
// level, context id 0) at offset 116 and `token`.
Bytes bindPdu(std::uint32_t callId, std::uint8_t authLevel, const Bytes& token, std::uint16_t maxFrag = 4088);
// rpc_auth_3: the four pad bytes hold the fragment sizes, the sec_trailer
// at offset 20 and `token` (the AUTHENTICATE).
Bytes auth3Pdu(std::uint32_t callId, std::uint8_t authLevel, const Bytes& token, std::uint16_t maxFrag = 4088);

// ---- TsProxy request stubs ----------------------------------------------------------------
// Each raises std::invalid_argument when the NDR library refuses a value
// (a count beyond its IDL range); scripted tests that need such bytes
// write them by hand.

// FreeRDP's TSG_PACKET_VERSIONCAPS: header {TS_GATEWAY_TRANSPORT,
// VERSIONCAPS}, one NAP capability 0x1F (QUAR_SOH, IDLE_TIMEOUT,
// CONSENT_SIGN, SERVICE_MSG, REAUTH), version 1.1, no quarantine caps.
tsproxy::VersionCaps freeRdpVersionCaps();
// The 60 bytes FreeRDP appends to its CreateTunnel stub.
extern const std::array<std::uint8_t, 60> kFreeRdpCreateTunnelTrailer;
// CreateTunnel: the packet, then FreeRDP's trailer when asked.
Bytes createTunnelStub(const tsproxy::TsgPacket& packet, bool freeRdpTrailer = true);
// FreeRDP's QUARREQUEST: flags 0, the machine name with its terminating
// zero, a non-null data pointer with no bytes.
tsproxy::TsgPacket quarRequest(const std::wstring& machineName);
// AuthorizeTunnel: the tunnel context, then the packet.
Bytes authorizeTunnelStub(const ContextHandle& tunnel, const tsproxy::TsgPacket& packet);
// MakeTunnelCall: the tunnel context, the procedure id, a MSGREQUEST packet.
Bytes makeTunnelCallStub(const ContextHandle& tunnel, std::uint32_t procId, std::uint32_t maxMessagesPerBatch = 1);
// CreateChannel: the tunnel context, a TSENDPOINTINFO with the names, no
// alternate names and Port = port << 16 | 3 (as FreeRDP sends it).
Bytes createChannelStub(const ContextHandle& tunnel, const std::vector<std::wstring>& names, std::uint16_t port);
// CloseChannel, CloseTunnel, SetupReceivePipe: the context alone.
Bytes contextStub(const ContextHandle& context);
// SendToServer's stub is this head and the n bytes: the channel context,
// big-endian totalDataBytes (n + 4), numBuffers 1, buffer1Length n.
constexpr std::size_t kSendToServerHeadLength = 32;
std::array<std::uint8_t, kSendToServerHeadLength> sendToServerHead(const ContextHandle& channel, std::size_t n);

// ---- answer stubs ------------------------------------------------------------------------

// The out-parameters of one operation's answer; what an operation does not
// return stays empty.
struct OperationAnswer {
    std::optional<tsproxy::TsgPacket> packet;  // CreateTunnel, AuthorizeTunnel, MakeTunnelCall
    ContextHandle context{};  // CreateTunnel (tunnel), CreateChannel (channel), CloseChannel/CloseTunnel (echoed)
    std::uint32_t id = 0;     // CreateTunnel: tunnel id; CreateChannel: channel id
    std::uint32_t result = 0;
};
// Decodes the stub of `opnum`'s answer; fails when it is too short or its
// NDR is malformed, or for an opnum without an answer of its own.
tsproxy::WireStatus readAnswer(std::uint16_t opnum, const std::uint8_t* stub, std::size_t length,
                               OperationAnswer& out);

}  // namespace kwq::testutil::tsgwire
