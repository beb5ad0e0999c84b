// The TsProxy types a client sends (MS-TSGU IDL): the request arms of
// TSG_PACKET and the TSENDPOINTINFO of a channel. An array held in a vector
// reads as empty from a null pointer and is written as a null pointer when
// empty; an array or a string whose absence matters is a std::optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "radu/wire/ndr.h"

namespace kwq::tsproxy {

// Ranges of the MS-TSGU IDL.
constexpr std::uint32_t kMaxCapabilities = 32;
constexpr std::uint32_t kMaxMachineNameLength = 513;
constexpr std::uint32_t kMaxQuarRequestData = 8000;
constexpr std::uint32_t kMaxCookieLength = 65536;
constexpr std::uint32_t kMaxResourceNames = 50;
constexpr std::uint16_t kMaxAlternateResourceNames = 3;

constexpr std::uint16_t TS_GATEWAY_TRANSPORT = 0x5452;
constexpr std::uint32_t TSG_CAPABILITY_TYPE_NAP = 0x00000001;

// TSG_PACKET_HEADER
struct PacketHeader {
    std::uint16_t componentId = 0;
    std::uint16_t packetId = 0;
};

// TSG_PACKET_CAPABILITIES with its only arm, TSG_CAPABILITY_NAP: the type
// is always TSG_CAPABILITY_TYPE_NAP.
struct Capability {
    std::uint32_t capabilityType = TSG_CAPABILITY_TYPE_NAP;
    std::uint32_t capabilities = 0;
};

// TSG_PACKET_VERSIONCAPS; numCapabilities is tsgCaps.size().
struct VersionCaps {
    PacketHeader tsgHeader;
    std::vector<Capability> tsgCaps;
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint16_t quarantineCapabilities = 0;
};

// TSG_PACKET_QUARCONFIGREQUEST
struct QuarConfigRequest {
    std::uint32_t flags = 0;
};

// TSG_PACKET_QUARREQUEST. nameLength is the size of the machine name's
// buffer in units with its zero (at least the text's units plus one);
// dataLen is data's size.
struct QuarRequest {
    std::uint32_t flags = 0;
    std::optional<std::wstring> machineName;
    std::uint32_t nameLength = 0;
    std::optional<Bytes> data;
};

// TSG_PACKET_MSG_REQUEST
struct MsgRequest {
    std::uint32_t maxMessagesPerBatch = 0;
};

// TSG_PACKET_AUTH; cookieLen is cookie.size().
struct PacketAuth {
    VersionCaps tsgVersionCaps;
    Bytes cookie;
};

// TSG_PACKET_REAUTH with its TSG_INITIAL_PACKET_TYPE_UNION; its packetId
// follows from the arm (initialPacketId()).
struct PacketReauth {
    std::uint64_t tunnelContext = 0;
    std::variant<VersionCaps, PacketAuth> initialPacket;

    std::uint32_t initialPacketId() const;
};

// TSENDPOINTINFO: the host names a channel asks for. The TCP port is the
// upper 16 bits of Port.
struct EndpointInfo {
    std::vector<std::wstring> resourceName;
    std::vector<std::wstring> alternateResourceNames;
    std::uint32_t Port = 0;
};

// A [ref] TSENDPOINTINFO parameter. A null entry among the names fails the
// reader: the gateway cannot connect to a name that is not there.
void readEndpointInfo(NdrReader& r, EndpointInfo& endpoint);
void writeEndpointInfo(NdrWriter& w, const EndpointInfo& endpoint);

}  // namespace kwq::tsproxy
