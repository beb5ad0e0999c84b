// TSG_PACKET (MS-TSGU IDL): a packet id and the union of the eleven
// packet kinds, each arm a pointer. The packet id follows from the arm that
// the variant holds, so the two can never disagree.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "radu/wire/answertypes.h"
#include "radu/wire/ndr.h"
#include "radu/wire/requesttypes.h"

namespace kwq::tsproxy {

constexpr std::uint32_t TSG_PACKET_TYPE_HEADER = 0x00004844;
constexpr std::uint32_t TSG_PACKET_TYPE_VERSIONCAPS = 0x00005643;
constexpr std::uint32_t TSG_PACKET_TYPE_QUARCONFIGREQUEST = 0x00005143;
constexpr std::uint32_t TSG_PACKET_TYPE_QUARREQUEST = 0x00005152;
constexpr std::uint32_t TSG_PACKET_TYPE_RESPONSE = 0x00005052;
constexpr std::uint32_t TSG_PACKET_TYPE_QUARENC_RESPONSE = 0x00004552;
constexpr std::uint32_t TSG_PACKET_TYPE_CAPS_RESPONSE = 0x00004350;
constexpr std::uint32_t TSG_PACKET_TYPE_MSGREQUEST_PACKET = 0x00004752;
constexpr std::uint32_t TSG_PACKET_TYPE_MESSAGE_PACKET = 0x00004750;
constexpr std::uint32_t TSG_PACKET_TYPE_AUTH = 0x00004054;
constexpr std::uint32_t TSG_PACKET_TYPE_REAUTH = 0x00005250;

struct TsgPacket {
    using Body = std::variant<PacketHeader, VersionCaps, QuarConfigRequest, QuarRequest, PacketResponse,
                              QuarEncResponse, CapsResponse, MsgRequest, MsgResponse, PacketAuth, PacketReauth>;
    Body body;

    std::uint32_t packetId() const;
};

// A context handle as the wire carries it (32-bit attributes, then the
// GUID), kept as its 20 bytes: the gateway echoes handles byte for byte.
using ContextHandle = std::array<std::uint8_t, 20>;

// The tunnel context handle that every tunnel hands out: attributes 0 and
// the GUID {d5fb1951-34ba-271d-c3f5-8b335b98a944}.
constexpr ContextHandle kTunnelContextHandle = {0x00, 0x00, 0x00, 0x00, 0x51, 0x19, 0xfb, 0xd5, 0xba, 0x34,
                                                0x1d, 0x27, 0xc3, 0xf5, 0x8b, 0x33, 0x5b, 0x98, 0xa9, 0x44};

// A [ref] TSG_PACKET parameter: the packet with everything it points to.
// A packet id outside the eleven arms, a union discriminant that differs
// from the packet id and a null arm fail the reader.
void readPacket(NdrReader& r, TsgPacket& packet);
void writePacket(NdrWriter& w, const TsgPacket& packet);

}  // namespace kwq::tsproxy
