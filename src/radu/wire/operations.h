// The parameters of the TsProxy operations (MS-TSGU 3.1.4): the
// in-parameters decoded from a request's stub, and the answer PDUs built
// from the out-parameters. SendToServer's stub is in sendtoserver.h.
#pragma once

#include <cstdint>

#include "radu/wire/ndr.h"
#include "radu/wire/pdu.h"
#include "radu/wire/tsgpacket.h"

namespace kwq::tsproxy {

struct CreateTunnelRequest {
    TsgPacket packet;
};

struct AuthorizeTunnelRequest {
    ContextHandle tunnelContext{};
    TsgPacket packet;
};

struct MakeTunnelCallRequest {
    ContextHandle tunnelContext{};
    std::uint32_t procId = 0;
    TsgPacket packet;
};

struct CreateChannelRequest {
    ContextHandle tunnelContext{};
    EndpointInfo endpoint;
};

// Each decoder reads the operation's in-parameters from the stub and fails
// with the reason when the stub is too short or malformed; bytes after the
// last parameter are ignored (FreeRDP's CreateTunnel carries 60 of them).
WireStatus decodeCreateTunnel(const RequestPdu& pdu, CreateTunnelRequest& out);
WireStatus decodeAuthorizeTunnel(const RequestPdu& pdu, AuthorizeTunnelRequest& out);
WireStatus decodeMakeTunnelCall(const RequestPdu& pdu, MakeTunnelCallRequest& out);
WireStatus decodeCreateChannel(const RequestPdu& pdu, CreateChannelRequest& out);
// CloseChannel, CloseTunnel and SetupReceivePipe: the context handle alone.
WireStatus decodeContextHandle(const RequestPdu& pdu, ContextHandle& out);

// Each builder makes `pdu` the whole answer PDU (header and stub, see
// frameResponse); its size is the PDU length. The packet builders fail
// when a value is outside its IDL range, and `pdu` is then unchanged.

// CreateTunnel: the response packet, the tunnel context handle, the tunnel
// id and the result. Without a packet (a refused tunnel) the answer
// carries a null packet pointer and a zeroed handle: a refused tunnel has
// no handle.
WireStatus buildCreateTunnelAnswer(Bytes& pdu, std::uint32_t callId, const TsgPacket* packet,
                                   const ContextHandle& tunnelContext, std::uint32_t tunnelId,
                                   std::uint32_t result);
// AuthorizeTunnel, MakeTunnelCall and a service message that answers a
// pending MakeTunnelCall: the response packet (a null pointer when there is
// none) and the result.
WireStatus buildPacketAnswer(Bytes& pdu, std::uint32_t callId, const TsgPacket* packet, std::uint32_t result);
// CreateChannel: the channel context handle, the channel id, the result.
void buildCreateChannelAnswer(Bytes& pdu, std::uint32_t callId, const ContextHandle& channelContext,
                              std::uint32_t channelId, std::uint32_t result);
// CloseChannel and CloseTunnel: the context handle (the request's, echoed)
// and the result.
void buildCloseAnswer(Bytes& pdu, std::uint32_t callId, const ContextHandle& context, std::uint32_t result);
// SendToServer: the result alone.
void buildResultAnswer(Bytes& pdu, std::uint32_t callId, std::uint32_t result);

}  // namespace kwq::tsproxy
