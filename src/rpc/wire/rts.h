// RTS PDUs of RPC over HTTP version 2 (MS-RPCH 2.2.3.5, 2.2.4): the subset
// the gateway writes and reads. Pure code over byte spans, no I/O.
//
// Byte order: the gateway writes everything little-endian with the data
// representation 0x10 0x00 0x00 0x00. Of what a client sends, frag_length
// (as the PDU was framed) and the 32-bit command types and values follow its
// data representation (a byte 4 with the high four bits zero means
// big-endian); the RTS flags, NumberOfCommands and call_id are read
// little-endian, and cookies are taken as they stand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/baseexception.h"

namespace kwq::rts {

constexpr std::uint8_t kPtypeRts = 20;
constexpr std::size_t kHeaderLength = 20;  // common header (16) + RTS flags + NumberOfCommands

// RTS flags (MS-RPCH 2.2.3.6.1); a PDU's flags are compared as a whole.
constexpr std::uint16_t RTS_FLAG_NONE = 0x0000;
constexpr std::uint16_t RTS_FLAG_PING = 0x0001;
constexpr std::uint16_t RTS_FLAG_OTHER_CMD = 0x0002;
constexpr std::uint16_t RTS_FLAG_RECYCLE_CHANNEL = 0x0004;
constexpr std::uint16_t RTS_FLAG_OUT_CHANNEL = 0x0010;
constexpr std::uint16_t RTS_FLAG_EOF = 0x0020;
constexpr std::uint16_t RTS_FLAG_ECHO = 0x0040;

// Command types (MS-RPCH 2.2.3.5).
enum CommandType : std::uint32_t {
    ReceiveWindowSize = 0,
    FlowControlAck = 1,
    ConnectionTimeout = 2,
    Cookie = 3,
    ChannelLifetime = 4,
    ClientKeepalive = 5,
    Version = 6,
    Empty = 7,
    ANCE = 10,
    AssociationGroupId = 12,
    Destination = 13,
};

// Destination values (MS-RPCH 2.2.3.5.11).
constexpr std::uint32_t FDClient = 0;
constexpr std::uint32_t FDOutProxy = 3;

constexpr std::uint32_t kConnectionTimeout = 120000;  // announced, never enforced
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kReceiveWindowSize = 65536;  // the gateway's receive window

using Cookie16 = std::array<std::uint8_t, 16>;

// Raised by the command readers (and so by the start PDU readers) for a
// command of an unexpected type or a PDU too short for its layout. The
// connector knows it as RpcConnector::PduParsingException.
class PduParsingException : public BaseException {
public:
    using BaseException::BaseException;
    const wchar_t* name() const noexcept override { return L"PduParsingException"; }
};

// ---- command readers ------------------------------------------------------------
// Both read at `position` in the command area (the PDU from offset 20 on,
// `commandsLength` bytes received) and raise PduParsingException for a type
// other than `expectedType` or a command that was not received whole.

// A 16-byte command (Cookie, AssociationGroupId): the type is byte-reversed
// when `swap` is set (big-endian client); the 16 bytes are copied as they
// stand. Advances `position` by 20.
void extractGUID(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t& position, bool swap,
                 std::uint8_t* guid, std::uint32_t expectedType);
// A command with a 32-bit value, byte-reversed with its type when `swap` is
// set. Advances `position` by 8.
void extractUnsignedInt(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t& position, bool swap,
                        std::uint32_t& value, std::uint32_t expectedType);

// ---- PDUs written, each whole in one buffer -----------------------------------

std::vector<std::uint8_t> echoResponse();                                // 20 bytes, flags 0x0040
std::vector<std::uint8_t> connA3();                                      // 28: ConnectionTimeout
std::vector<std::uint8_t> connC2(std::uint32_t receiveWindowSize);       // 44: Version, RWS, ConnectionTimeout
std::vector<std::uint8_t> flowControlAck(std::uint32_t bytesReceived, std::uint32_t availableWindow,
                                         const Cookie16& channelCookie);  // 56: Destination 0, FlowControlAck
std::vector<std::uint8_t> outR1A1();                                     // 28: flags 0x0004, Destination 0
std::vector<std::uint8_t> outR1A6();                                     // 32: Destination 0, ANCE
std::vector<std::uint8_t> outR1A10();                                    // 24: flags 0x0020, ANCE
std::vector<std::uint8_t> inR1A4();                                      // 52: Destination, Version, RWS, timeout

// ---- common fields -------------------------------------------------------------

// The fields of the 20-byte RTS header; false when fewer bytes were received.
struct Header {
    std::uint8_t ptype = 0;
    bool swap = false;  // command types and values are big-endian
    std::uint16_t fragLength = 0;
    std::uint16_t flags = 0;
    std::uint16_t numberOfCommands = 0;
};
bool readHeader(const std::uint8_t* pdu, std::size_t length, Header& header);

// ---- channel start PDUs (read from a connection's own PDU buffer) ---------------
// Each reads its commands at fixed positions from offset 28 on (the first
// command, Version, is stepped over) and raises
// PduParsingException for a wrong command type or a PDU too short for the
// layout.

struct ConnB1 {
    Cookie16 virtualConnectionCookie{};
    Cookie16 inChannelCookie{};
    std::uint32_t channelLifetime = 0;
    std::uint32_t clientKeepalive = 0;
    Cookie16 associationGroupId{};
};
struct ConnA1 {
    Cookie16 virtualConnectionCookie{};
    Cookie16 outChannelCookie{};
    std::uint32_t receiveWindowSize = 0;
};
struct InR1A1 {
    Cookie16 virtualConnectionCookie{};
    Cookie16 predecessorChannelCookie{};
    Cookie16 successorChannelCookie{};
};
struct OutR1A3 {
    Cookie16 virtualConnectionCookie{};
    Cookie16 predecessorChannelCookie{};
    Cookie16 successorChannelCookie{};
    std::uint32_t receiveWindowSize = 0;
};

// The RTS flags bit 0x0004 (the recycle variant of a start PDU); raises
// the parsing exception when the flags were not received.
bool isRecycleVariant(const std::uint8_t* pdu, std::size_t length);
ConnB1 readConnB1(const std::uint8_t* pdu, std::size_t length);
ConnA1 readConnA1(const std::uint8_t* pdu, std::size_t length);
InR1A1 readInR1A1(const std::uint8_t* pdu, std::size_t length);
OutR1A3 readOutR1A3(const std::uint8_t* pdu, std::size_t length);

// ---- tests for PDUs of a started channel ------------------------------------------
// Each is false (no match) for a PDU too short for what it reads.

// One command of type 5 (whatever the flags or PTYPE); gives its interval
// in milliseconds, which the caller logs.
bool isClientKeepAlive(const std::uint8_t* pdu, std::size_t length, std::uint32_t& interval);
// No command and flags exactly 0x0001.
bool isPing(const std::uint8_t* pdu, std::size_t length);
// IN_R1/A5 on the IN channel: frag_length 40.
bool isInR1A5(const std::uint8_t* pdu, std::size_t length);
// FlowControlAckWithDestination on the IN channel (destination FDOutProxy);
// gives BytesReceived and AvailableWindow, and the ChannelCookie where asked.
bool isFlowControlAckWithDestination(const std::uint8_t* pdu, std::size_t length, std::uint32_t& bytesReceived,
                                     std::uint32_t& availableWindow, Cookie16* channelCookie = nullptr);
// OUT_R1/A7 on the IN channel while the OUT channel is recycling.
bool isOutR1A7(const std::uint8_t* pdu, std::size_t length, bool outChannelRecycling);
// OUT_R1/A11 on the successor OUT channel while recycling.
bool isOutR1A11(const std::uint8_t* pdu, std::size_t length, bool outChannelRecycling);
// OUT_R2/C1 on the successor OUT channel while recycling.
bool isOutR2C1(const std::uint8_t* pdu, std::size_t length, bool outChannelRecycling);

}  // namespace kwq::rts
