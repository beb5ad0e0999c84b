// The three NTLM messages (MS-NLMP 2.2.1) and the AV_PAIR list (2.2.2.1):
// pure codecs over bytes. Parsers go through kwq::ByteReader, check every
// offset and length the peer gives, and read each payload field through a
// sub-reader; they return false for anything malformed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace kwq::platform::ntlm {

using Bytes = std::vector<std::uint8_t>;

// NegotiateFlags (MS-NLMP 2.2.2.5).
constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr std::uint32_t NTLM_NEGOTIATE_OEM = 0x00000002;
constexpr std::uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_SIGN = 0x00000010;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_SEAL = 0x00000020;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_DATAGRAM = 0x00000040;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_LM_KEY = 0x00000080;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_ANONYMOUS = 0x00000800;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED = 0x00001000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED = 0x00002000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
constexpr std::uint32_t NTLMSSP_TARGET_TYPE_DOMAIN = 0x00010000;
constexpr std::uint32_t NTLMSSP_TARGET_TYPE_SERVER = 0x00020000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_IDENTIFY = 0x00100000;
constexpr std::uint32_t NTLMSSP_REQUEST_NON_NT_SESSION_KEY = 0x00400000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_KEY_EXCH = 0x40000000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

// AvId values (MS-NLMP 2.2.2.1).
constexpr std::uint16_t MsvAvEOL = 0;
constexpr std::uint16_t MsvAvNbComputerName = 1;
constexpr std::uint16_t MsvAvNbDomainName = 2;
constexpr std::uint16_t MsvAvDnsComputerName = 3;
constexpr std::uint16_t MsvAvDnsDomainName = 4;
constexpr std::uint16_t MsvAvDnsTreeName = 5;
constexpr std::uint16_t MsvAvFlags = 6;
constexpr std::uint16_t MsvAvTimestamp = 7;
constexpr std::uint16_t MsvAvSingleHost = 8;
constexpr std::uint16_t MsvAvTargetName = 9;
constexpr std::uint16_t MsvAvChannelBindings = 10;

// MsvAvFlags bit: the AUTHENTICATE carries a MIC.
constexpr std::uint32_t MSV_AV_FLAG_MIC_PRESENT = 0x00000002;

constexpr std::uint32_t kMessageNegotiate = 1;
constexpr std::uint32_t kMessageChallenge = 2;
constexpr std::uint32_t kMessageAuthenticate = 3;
constexpr std::size_t kMicOffset = 72;
constexpr std::size_t kMicSize = 16;

// True when the bytes begin with "NTLMSSP\0".
bool hasNtlmSignature(const std::uint8_t* data, std::size_t size);

struct AvPair {
    std::uint16_t id = 0;
    Bytes value;
};
using AvList = std::vector<AvPair>;

// Reads pairs up to and including MsvAvEOL; bytes after it are ignored. False
// when a pair runs past the end or the list has no MsvAvEOL.
bool parseAvList(ByteReader reader, AvList& out);
// Writes the pairs and the closing MsvAvEOL (pairs with id EOL are skipped).
Bytes writeAvList(const AvList& list);
const AvPair* findAv(const AvList& list, std::uint16_t id);

struct NegotiateMessage {
    std::uint32_t flags = 0;
};
bool parseNegotiate(const std::uint8_t* data, std::size_t size, NegotiateMessage& out);
// A NEGOTIATE without domain and workstation, with a Version field when the
// flags carry NTLMSSP_NEGOTIATE_VERSION.
Bytes buildNegotiate(std::uint32_t flags);

struct ChallengeMessage {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 8> serverChallenge{};
    Bytes targetName;  // already encoded (UTF-16LE or OEM)
    Bytes targetInfo;  // an AV list ending in MsvAvEOL
    std::array<std::uint8_t, 8> version{};
};
// The layout FreeRDP relies on: the 56-byte header with Version, then
// TargetName, then TargetInfo, contiguous and nothing after.
Bytes buildChallenge(const ChallengeMessage& message);
bool parseChallenge(const std::uint8_t* data, std::size_t size, ChallengeMessage& out);

struct AuthenticateMessage {
    Bytes lmResponse;
    Bytes ntResponse;
    Bytes domain;  // encoded as the flags say
    Bytes user;
    Bytes workstation;
    Bytes encryptedRandomSessionKey;
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 8> version{};
    // The lowest offset of a non-empty payload field (the message size when
    // every field is empty): a MIC at 72 needs it to be at least 88.
    std::size_t lowestPayloadOffset = 0;
};
bool parseAuthenticate(const std::uint8_t* data, std::size_t size, AuthenticateMessage& out);
// Builds an AUTHENTICATE with the Version and, when withMic, a zero MIC at 72
// that the caller fills in afterwards.
Bytes buildAuthenticate(const AuthenticateMessage& message, bool withMic);

}  // namespace kwq::platform::ntlm
