/*
 * Builds, byte by byte, the PDUs and stubs a test gateway client sends, and decodes what the
 * gateway sends back. Each RTS PDU starts with beginRts, which writes a header whose frag_length
 * the caller fixes in advance; small helpers then append 8-byte value commands or 20-byte cookie
 * commands. readRts walks a received RTS PDU's commands through readCommandBody. The bind and
 * rpc_auth_3 share finishPdu, which adds the optional sec_trailer and token. TsProxy request stubs
 * go through the NDR writer and end in finish(), which throws on any refused value, while
 * readAnswer decodes answer stubs by opnum and always ends with the 32-bit result.
 */
#include "testutil/tsgclientwire.h"

#include <algorithm>
#include <stdexcept>

#include "common/textconv.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"
#include "testutil/rpcprotection.h"

namespace kwq::testutil::tsgwire {

namespace {

// RTS command types (MS-RPCH 2.2.3.5) that rts.h does not name.
constexpr std::uint32_t kPadding = 8;
constexpr std::uint32_t kNegativeAnce = 9;
constexpr std::uint32_t kClientAddress = 11;
constexpr std::uint32_t kPingTrafficSentNotify = 14;

// Every RTS PDU built here is a single fragment, so both the first and the last fragment flags are
// set.
constexpr std::uint8_t kRtsPfcFlags = rpcpdu::PFC_FIRST_FRAG | rpcpdu::PFC_LAST_FRAG;

// The RTS header; the commands follow.
ByteWriter beginRts(std::uint16_t length, std::uint16_t flags, std::uint16_t commands) {
    ByteWriter w(length);
    rpcpdu::writeCommonHeader(w, rts::kPtypeRts, kRtsPfcFlags, length, 0, 0);
    w.writeU16LE(flags);
    w.writeU16LE(commands);
    return w;
}

// An 8-byte command: the type, then one little-endian 32-bit value, as for Version or
// ReceiveWindowSize.
void u32Command(ByteWriter& w, std::uint32_t type, std::uint32_t value) {
    w.writeU32LE(type);
    w.writeU32LE(value);
}

// A 20-byte command: the type, then the 16 cookie bytes in their stored order.
void cookieCommand(ByteWriter& w, std::uint32_t type, const Cookie& cookie) {
    w.writeU32LE(type);
    w.writeBytes(cookie.data(), cookie.size());
}

// False when fewer than 16 bytes remain.
bool readCookie(ByteReader& r, Cookie& cookie) { return r.readBytes(cookie.data(), cookie.size()); }

// One command's body after its type.
bool readCommandBody(ByteReader& r, bool littleEndian, RtsCommand& c) {
    // Any type not listed returns false, so one unknown command makes readRts refuse the whole
    // PDU.
    switch (c.type) {
        case rts::ReceiveWindowSize:
        case rts::ConnectionTimeout:
        case rts::ChannelLifetime:
        case rts::ClientKeepalive:
        case rts::Version:
        case rts::Destination:
        case kPingTrafficSentNotify: return r.readU32(c.value, littleEndian);
        case rts::FlowControlAck:
            // BytesReceived, AvailableWindow and the channel cookie: 24 bytes after the type.
            return r.readU32(c.value, littleEndian) && r.readU32(c.window, littleEndian) && readCookie(r, c.cookie);
        case rts::Cookie:
        case rts::AssociationGroupId: return readCookie(r, c.cookie);
        case rts::Empty:
        case kNegativeAnce:
        case rts::ANCE: return true;
        // The value is the padding's byte count and that many bytes are skipped, so a count
        // running past the PDU's end fails the read.
        case kPadding: return r.readU32(c.value, littleEndian) && r.skip(c.value);
        // An IPv6 address takes 4 + 16 + 12 = 32 bytes after the type and an IPv4 one 20; an
        // AddressType above 1 is refused before anything is skipped.
        case kClientAddress:
            // AddressType 0 (IPv4) or 1 (IPv6), the address, 12 padding bytes.
            return r.readU32(c.value, littleEndian) && c.value <= 1 && r.skip(c.value == 0 ? 4 : 16) && r.skip(12);
        default: return false;
    }
}

// The NDR writer's bytes, or the reason it refused a value.
Bytes finish(const tsproxy::NdrWriter& w) {
    // Every stub builder ends here, so a value the NDR writer refused surfaces as
    // std::invalid_argument with the writer's message instead of as a short stub.
    if (!w.ok()) throw std::invalid_argument(w.error());
    return w.bytes();
}

// A context handle: a 32-bit attribute and a GUID, kept as 20 bytes.
void writeHandle(tsproxy::NdrWriter& w, const ContextHandle& handle) {
    // The handle is aligned to four in the NDR stream, then copied as its 20 bytes with no byte
    // swapping.
    w.align(4);
    w.raw(handle.data(), handle.size());
}

void readHandle(tsproxy::NdrReader& r, ContextHandle& handle) {
    // Mirrors writeHandle; readAnswer checks the reader's state only once, after the result, so a
    // short stub here is caught there.
    r.align(4);
    r.raw(handle.data(), handle.size());
}

// Wraps one packet body in a TsgPacket for the request builders.
tsproxy::TsgPacket packetOf(tsproxy::TsgPacket::Body body) {
    tsproxy::TsgPacket packet;
    packet.body = std::move(body);
    return packet;
}

// The [out] PTSG_PACKET of an answer: a unique pointer and its packet.
void readPacketPointer(tsproxy::NdrReader& r, std::optional<tsproxy::TsgPacket>& packet) {
    // A null pointer leaves `packet` empty and reads nothing more; otherwise the referent packet
    // follows at once.
    if (!r.pointer()) return;
    packet.emplace();
    tsproxy::readPacket(r, *packet);
}

}  // namespace

// ---- RTS -----------------------------------------------------------------------------------

Bytes connA1(const Cookie& connection, const Cookie& outChannel, std::uint32_t receiveWindow) {
    // 76 bytes: 20 of header, Version 8, two cookies of 20 each, ReceiveWindowSize 8.
    ByteWriter w = beginRts(76, rts::RTS_FLAG_NONE, 4);
    u32Command(w, rts::Version, rts::kVersion);
    cookieCommand(w, rts::Cookie, connection);
    cookieCommand(w, rts::Cookie, outChannel);
    u32Command(w, rts::ReceiveWindowSize, receiveWindow);
    return w.take();
}

Bytes connB1(const Cookie& connection, const Cookie& inChannel, const Cookie& associationGroup,
             std::uint32_t channelLifetime, std::uint32_t keepAlive) {
    // 104 bytes: 20 of header, Version 8, two cookies 40, ChannelLifetime 8, ClientKeepalive 8,
    // AssociationGroupId 20.
    ByteWriter w = beginRts(104, rts::RTS_FLAG_NONE, 6);
    u32Command(w, rts::Version, rts::kVersion);
    cookieCommand(w, rts::Cookie, connection);
    cookieCommand(w, rts::Cookie, inChannel);
    u32Command(w, rts::ChannelLifetime, channelLifetime);
    u32Command(w, rts::ClientKeepalive, keepAlive);
    cookieCommand(w, rts::AssociationGroupId, associationGroup);
    return w.take();
}

Bytes flowControlAckWithDestination(std::uint32_t bytesReceived, std::uint32_t availableWindow,
                                    const Cookie& outChannel) {
    // 56 bytes: 20 of header, Destination 8, then FlowControlAck as its type and a 24-byte body
    // written inline.
    ByteWriter w = beginRts(56, rts::RTS_FLAG_OTHER_CMD, 2);
    u32Command(w, rts::Destination, rts::FDOutProxy);
    w.writeU32LE(rts::FlowControlAck);
    w.writeU32LE(bytesReceived);
    w.writeU32LE(availableWindow);
    w.writeBytes(outChannel.data(), outChannel.size());
    return w.take();
}

// Just the 20-byte header with no command.
Bytes ping() { return beginRts(20, rts::RTS_FLAG_PING, 0).take(); }

Bytes outR1A3(const Cookie& connection, const Cookie& predecessor, const Cookie& successor,
              std::uint32_t receiveWindow) {
    // 96 bytes: 20 of header, Version 8, three cookies 60, ReceiveWindowSize 8.
    ByteWriter w = beginRts(96, rts::RTS_FLAG_RECYCLE_CHANNEL, 5);
    u32Command(w, rts::Version, rts::kVersion);
    cookieCommand(w, rts::Cookie, connection);
    cookieCommand(w, rts::Cookie, predecessor);
    cookieCommand(w, rts::Cookie, successor);
    u32Command(w, rts::ReceiveWindowSize, receiveWindow);
    return w.take();
}

Bytes outR2C1() {
    // 24 bytes: the header and the 4-byte type of the Empty command, which has no body.
    ByteWriter w = beginRts(24, rts::RTS_FLAG_PING, 1);
    w.writeU32LE(rts::Empty);
    return w.take();
}

// Destination 2: the server (FDServer).
Bytes outR2A7(const Cookie& successor) {
    // 56 bytes: 20 of header, Destination 8, the successor cookie 20, Version 8.
    ByteWriter w = beginRts(56, rts::RTS_FLAG_OUT_CHANNEL, 3);
    u32Command(w, rts::Destination, 2);
    cookieCommand(w, rts::Cookie, successor);
    u32Command(w, rts::Version, rts::kVersion);
    return w.take();
}

const RtsCommand* RtsPdu::find(std::uint32_t type) const {
    // Linear scan in receive order, so when a type repeats the earlier command is returned.
    for (const auto& c : commands)
        if (c.type == type) return &c;
    return nullptr;
}

bool readRts(const std::uint8_t* pdu, std::size_t length, RtsPdu& out) {
    rts::Header h;
    // frag_length must equal the buffer's length exactly, so a truncated PDU, or one with bytes
    // past its fragment, is refused before any command is read.
    if (!rts::readHeader(pdu, length, h) || h.ptype != rts::kPtypeRts || h.fragLength != length) return false;
    ByteReader r(pdu, length);
    // Commands start right after the 20-byte RTS header.
    if (!r.seek(rts::kHeaderLength)) return false;
    // Built apart and moved into `out` only on success, so a refused PDU leaves `out` as it was.
    RtsPdu result;
    result.flags = h.flags;
    for (std::uint16_t i = 0; i < h.numberOfCommands; ++i) {
        RtsCommand c;
        // Each value is read little-endian unless the header's swap flag is set, so the whole PDU
        // follows the byte order its header declares.
        if (!r.readU32(c.type, !h.swap) || !readCommandBody(r, !h.swap, c)) return false;
        result.commands.push_back(c);
    }
    out = std::move(result);
    return true;
}

// ---- bind and rpc_auth_3 -----------------------------------------------------------

namespace {

// Bind-time feature negotiation offering features 3 (MS-RPCE 3.3.1.5.3).
constexpr rpcpdu::SyntaxId kBtfnOffer{
    {0x2c, 0x1c, 0xb7, 0x6c, 0x12, 0x98, 0x40, 0x45, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1};

// A syntax on the wire: the 16 UUID bytes as stored, then the 32-bit version little-endian.
void writeSyntax(ByteWriter& w, const rpcpdu::SyntaxId& s) {
    w.writeBytes(s.uuid.data(), s.uuid.size());
    w.writeU32LE(s.version);
}

// Header, body, then (with a level) the sec_trailer without padding and the token.
Bytes finishPdu(std::uint8_t ptype, std::uint8_t pfc, std::uint32_t callId, const Bytes& body,
                std::uint8_t authLevel, const Bytes& token) {
    // For the bind with an 8-byte token: 16 + 100 + 8 + 8 = 132; with authLevel 0 the token is
    // left out and the length is 16 + 100 = 116.
    const std::size_t length =
        rpcpdu::kCommonHeaderLength + body.size() + (authLevel ? rpcpdu::kSecTrailerLength + token.size() : 0);
    ByteWriter w(length);
    // frag_length is narrowed to 16 bits; auth_length counts the token alone, not the 8-byte
    // sec_trailer.
    rpcpdu::writeCommonHeader(w, ptype, pfc, static_cast<std::uint16_t>(length),
                              static_cast<std::uint16_t>(authLevel ? token.size() : 0), callId);
    w.writeBytes(body);
    // No padding is written before the trailer; the bodies built here are 100 and 4 bytes long, so
    // the trailer already starts on a 4-byte boundary.
    if (authLevel) {
        w.writeU8(kAuthTypeWinNt);
        w.writeU8(authLevel);
        w.writeU8(0);  // auth_pad_length
        w.writeU8(0);
        w.writeU32LE(0);  // auth_context_id
        w.writeBytes(token);
    }
    return w.take();
}

}  // namespace

Bytes bindPdu(std::uint32_t callId, std::uint8_t authLevel, const Bytes& token, std::uint16_t maxFrag) {
    // A body of 100 bytes: 12 for fragment sizes, group and count, then two 44-byte context
    // elements.
    ByteWriter body;
    body.writeU16LE(maxFrag);  // max_xmit_frag
    body.writeU16LE(maxFrag);  // max_recv_frag
    body.writeU32LE(0);        // assoc_group_id
    body.writeU8(2);           // n_context_elem
    body.writeZeros(3);
    const rpcpdu::SyntaxId* transfers[] = {&rpcpdu::kNdr20Syntax, &kBtfnOffer};
    // Context ids 0 and 1 both offer the TsProxy interface, the first over NDR 2.0 and the second
    // over the bind-time feature negotiation syntax.
    for (std::uint16_t id = 0; id < 2; ++id) {
        body.writeU16LE(id);
        body.writeU8(1);  // n_transfer_syn
        body.writeU8(0);
        writeSyntax(body, rpcpdu::kTsProxySyntax);
        writeSyntax(body, *transfers[id]);
    }
    // The sec_trailer thus lands at 16 + 100 = 116.
    return finishPdu(rpcpdu::kPtypeBind, 0x17, callId, body.bytes(), authLevel, token);
}

Bytes auth3Pdu(std::uint32_t callId, std::uint8_t authLevel, const Bytes& token, std::uint16_t maxFrag) {
    // Four bytes of body hold the fragment sizes, so the sec_trailer starts at 16 + 4 = 20.
    ByteWriter body;
    body.writeU16LE(maxFrag);
    body.writeU16LE(maxFrag);
    return finishPdu(rpcpdu::kPtypeAuth3, 0x13, callId, body.bytes(), authLevel, token);
}

// ---- TsProxy request stubs ---------------------------------------------------------------

tsproxy::VersionCaps freeRdpVersionCaps() {
    tsproxy::VersionCaps caps;
    caps.tsgHeader = {tsproxy::TS_GATEWAY_TRANSPORT, static_cast<std::uint16_t>(tsproxy::TSG_PACKET_TYPE_VERSIONCAPS)};
    caps.tsgCaps = {{tsproxy::TSG_CAPABILITY_TYPE_NAP, 0x1F}};
    caps.majorVersion = 1;
    caps.minorVersion = 1;
    caps.quarantineCapabilities = 0;
    return caps;
}

// An undocumented constant, a version and count, a p_cont_list_t header and
// the TsProxy and NDR syntaxes (tsg.c TsProxyCreateTunnelWriteRequest).
const std::array<std::uint8_t, 60> kFreeRdpCreateTunnelTrailer = {
    0x8a, 0xe3, 0x13, 0x71, 0x02, 0xf4, 0x36, 0x71, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x02, 0x40, 0x28, 0x00, 0xdd, 0x65, 0xe2, 0x44, 0xaf, 0x7d, 0xcd, 0x42, 0x85, 0x60,
    0x3c, 0xdb, 0x6e, 0x7a, 0x27, 0x29, 0x01, 0x00, 0x03, 0x00, 0x04, 0x5d, 0x88, 0x8a, 0xeb,
    0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60, 0x02, 0x00, 0x00, 0x00};

Bytes createTunnelStub(const tsproxy::TsgPacket& packet, bool freeRdpTrailer) {
    tsproxy::NdrWriter w;
    tsproxy::writePacket(w, packet);
    // The trailer is appended raw after the packet, with no NDR alignment or count.
    if (freeRdpTrailer) w.raw(kFreeRdpCreateTunnelTrailer.data(), kFreeRdpCreateTunnelTrailer.size());
    return finish(w);
}

tsproxy::TsgPacket quarRequest(const std::wstring& machineName) {
    tsproxy::QuarRequest request;
    request.flags = 0;
    request.machineName = machineName;
    // The length counts UTF-16 code units plus the terminating zero: L"TESTCLIENT" gives 10 + 1 =
    // 11, and a character outside the BMP counts twice.
    request.nameLength = static_cast<std::uint32_t>(toUtf16(machineName).size() + 1);
    request.data = Bytes{};
    return packetOf(request);
}

Bytes authorizeTunnelStub(const ContextHandle& tunnel, const tsproxy::TsgPacket& packet) {
    tsproxy::NdrWriter w;
    writeHandle(w, tunnel);
    tsproxy::writePacket(w, packet);
    return finish(w);
}

Bytes makeTunnelCallStub(const ContextHandle& tunnel, std::uint32_t procId, std::uint32_t maxMessagesPerBatch) {
    tsproxy::NdrWriter w;
    writeHandle(w, tunnel);
    w.u32(procId);
    // The MSGREQUEST packet carries only the batch size.
    tsproxy::writePacket(w, packetOf(tsproxy::MsgRequest{maxMessagesPerBatch}));
    return finish(w);
}

Bytes createChannelStub(const ContextHandle& tunnel, const std::vector<std::wstring>& names, std::uint16_t port) {
    tsproxy::EndpointInfo endpoint;
    endpoint.resourceName = names;
    // The port goes in the upper 16 bits and 3 in the lower: port 3389 (0x0D3D) gives 0x0D3D0003.
    endpoint.Port = static_cast<std::uint32_t>(port) << 16 | 3;
    tsproxy::NdrWriter w;
    writeHandle(w, tunnel);
    tsproxy::writeEndpointInfo(w, endpoint);
    return finish(w);
}

// Just the 20 handle bytes, with no alignment and no other field.
Bytes contextStub(const ContextHandle& context) { return Bytes(context.begin(), context.end()); }

std::array<std::uint8_t, kSendToServerHeadLength> sendToServerHead(const ContextHandle& channel, std::size_t n) {
    // The 20 handle bytes plus three 4-byte big-endian fields fill the 32 bytes exactly.
    ByteWriter w(kSendToServerHeadLength);
    w.writeBytes(channel.data(), channel.size());
    w.writeU32BE(static_cast<std::uint32_t>(n + 4));  // totalDataBytes: the length field and the bytes
    w.writeU32BE(1);                                   // numBuffers
    w.writeU32BE(static_cast<std::uint32_t>(n));       // buffer1Length
    std::array<std::uint8_t, kSendToServerHeadLength> head{};
    // The writer's bytes are copied into a fixed array, which relies on exactly 32 of them having
    // been written.
    std::copy(w.bytes().begin(), w.bytes().end(), head.begin());
    return head;
}

// ---- answers -----------------------------------------------------------------------------

tsproxy::WireStatus readAnswer(std::uint16_t opnum, const std::uint8_t* stub, std::size_t length,
                               OperationAnswer& out) {
    using tsproxy::Opnum;
    // Fields are read in each answer's wire order, and the reader's state is checked only once,
    // after the result.
    tsproxy::NdrReader r(stub, length);
    OperationAnswer a;
    switch (static_cast<Opnum>(opnum)) {
        case Opnum::CreateTunnel:
            // CreateTunnel: the optional packet, the tunnel handle, then the tunnel id.
            readPacketPointer(r, a.packet);
            readHandle(r, a.context);
            a.id = r.u32();
            break;
        case Opnum::AuthorizeTunnel:
        case Opnum::MakeTunnelCall: readPacketPointer(r, a.packet); break;
        case Opnum::CreateChannel:
            readHandle(r, a.context);
            a.id = r.u32();
            break;
        case Opnum::CloseChannel:
        case Opnum::CloseTunnel: readHandle(r, a.context); break;
        case Opnum::SendToServer:
        case Opnum::SetupReceivePipe: break;  // the result alone (the pipe's final PDU)
        // Any other opnum fails at once without reading a byte.
        default: return tsproxy::WireStatus::failure("opnum " + std::to_string(opnum) + " has no answer");
    }
    // Every accepted opnum ends with the 32-bit result.
    a.result = r.u32();
    // A stub too short for any field fails here, and `out` stays untouched because `a` is moved
    // into it only after this check.
    if (!r.ok()) return tsproxy::WireStatus::failure("answer of opnum " + std::to_string(opnum) + ": " + r.error());
    out = std::move(a);
    return {};
}

}  // namespace kwq::testutil::tsgwire
