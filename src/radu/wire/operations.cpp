/*
 * Decodes each TsProxy request's in-parameters and frames each answer PDU. Decoders read the stub
 * with an NdrReader that uses the request's byte order. Each one reads the context handle first,
 * when the operation has one, then the packet or endpoint. The reader's first error comes back
 * with the operation's name in front. Builders write the out-parameters in their IDL order into an
 * NdrWriter and then frame them with frameResponse.
 */
#include "radu/wire/operations.h"

namespace kwq::tsproxy {
namespace {

constexpr std::size_t kContextHandleAlignment = 4;  // a 32-bit attribute and a GUID

// The reader starts at pdu.stub, so NDR alignment counts from the stub's first byte rather than
// from the PDU header.
NdrReader stubReader(const RequestPdu& pdu) { return NdrReader(pdu.stub, pdu.stubLength, pdu.littleEndian); }

void readContextHandle(NdrReader& r, ContextHandle& out) {
    r.align(kContextHandleAlignment);
    // The handle's bytes are copied as they stand, with no byte-order swap, so an echoed handle
    // matches the one that was issued.
    r.raw(out.data(), out.size());
}

void writeContextHandle(NdrWriter& w, const ContextHandle& handle) {
    w.align(kContextHandleAlignment);
    w.raw(handle.data(), handle.size());
}

WireStatus finishDecode(const NdrReader& r, const char* operation) {
    if (r.ok()) return {};
    return WireStatus::failure(std::string(operation) + " request: " + r.error());
}

// The out-parameter [out, ref] PTSG_PACKET*: a unique pointer and its packet.
void writePacketPointer(NdrWriter& w, const TsgPacket* packet) {
    // The packet pointer is the first pointer in the answer, so a present packet takes the
    // writer's first referent id; a null one writes 0 and nothing else.
    w.pointer(packet != nullptr);
    if (packet) writePacket(w, *packet);
}

WireStatus finishAnswer(Bytes& pdu, std::uint32_t callId, NdrWriter& w, const char* operation) {
    // The writer is checked before frameResponse runs, so a failed build leaves `pdu` untouched.
    if (!w.ok()) return WireStatus::failure(std::string(operation) + " answer: " + w.error());
    frameResponse(pdu, callId, w.bytes());
    return {};
}

}  // namespace

WireStatus decodeCreateTunnel(const RequestPdu& pdu, CreateTunnelRequest& out) {
    NdrReader r = stubReader(pdu);
    readPacket(r, out.packet);
    return finishDecode(r, "CreateTunnel");
}

WireStatus decodeAuthorizeTunnel(const RequestPdu& pdu, AuthorizeTunnelRequest& out) {
    NdrReader r = stubReader(pdu);
    readContextHandle(r, out.tunnelContext);
    readPacket(r, out.packet);
    return finishDecode(r, "AuthorizeTunnel");
}

WireStatus decodeMakeTunnelCall(const RequestPdu& pdu, MakeTunnelCallRequest& out) {
    NdrReader r = stubReader(pdu);
    readContextHandle(r, out.tunnelContext);
    out.procId = r.u32();
    readPacket(r, out.packet);
    return finishDecode(r, "MakeTunnelCall");
}

WireStatus decodeCreateChannel(const RequestPdu& pdu, CreateChannelRequest& out) {
    NdrReader r = stubReader(pdu);
    readContextHandle(r, out.tunnelContext);
    readEndpointInfo(r, out.endpoint);
    return finishDecode(r, "CreateChannel");
}

WireStatus decodeContextHandle(const RequestPdu& pdu, ContextHandle& out) {
    NdrReader r = stubReader(pdu);
    readContextHandle(r, out);
    return finishDecode(r, "context handle");
}

WireStatus buildCreateTunnelAnswer(Bytes& pdu, std::uint32_t callId, const TsgPacket* packet,
                                   const ContextHandle& tunnelContext, std::uint32_t tunnelId,
                                   std::uint32_t result) {
    NdrWriter w;
    writePacketPointer(w, packet);
    // A refused tunnel has no handle to return, so the answer carries a value-initialised handle
    // in place of tunnelContext.
    writeContextHandle(w, packet ? tunnelContext : ContextHandle{});
    w.u32(tunnelId);
    w.u32(result);
    return finishAnswer(pdu, callId, w, "CreateTunnel");
}

WireStatus buildPacketAnswer(Bytes& pdu, std::uint32_t callId, const TsgPacket* packet, std::uint32_t result) {
    NdrWriter w;
    writePacketPointer(w, packet);
    w.u32(result);
    return finishAnswer(pdu, callId, w, "packet");
}

void buildCreateChannelAnswer(Bytes& pdu, std::uint32_t callId, const ContextHandle& channelContext,
                              std::uint32_t channelId, std::uint32_t result) {
    // This builder writes only the handle and two 32-bit values, none of which ndr.h lists as
    // failing the writer, so it frames without checking ok().
    NdrWriter w;
    writeContextHandle(w, channelContext);
    w.u32(channelId);
    w.u32(result);
    frameResponse(pdu, callId, w.bytes());
}

void buildCloseAnswer(Bytes& pdu, std::uint32_t callId, const ContextHandle& context, std::uint32_t result) {
    NdrWriter w;
    writeContextHandle(w, context);
    w.u32(result);
    frameResponse(pdu, callId, w.bytes());
}

void buildResultAnswer(Bytes& pdu, std::uint32_t callId, std::uint32_t result) {
    NdrWriter w;
    w.u32(result);
    frameResponse(pdu, callId, w.bytes());
}

}  // namespace kwq::tsproxy
