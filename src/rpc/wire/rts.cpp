/*
 * Builds the gateway's RTS PDUs and reads the ones clients send. Each writer starts with beginPdu
 * and then appends commands into a buffer created with the PDU's exact frag_length. The read*
 * functions go through startCommands, which steps over the leading Version command. They then move
 * one position cursor through the command area with extractGUID and extractUnsignedInt, so the
 * calls must follow the commands' order in the PDU, and a short PDU or a wrong command type raises
 * PduParsingException. The is* tests read fixed offsets and answer false on any mismatch;
 * isRecycleVariant alone can raise.
 */
#include "rpc/wire/rts.h"

#include <algorithm>
#include <string>

#include "common/bytes.h"
#include "rpc/wire/rpcpdu.h"

namespace kwq::rts {
namespace {

// ---- command readers -----------------------------------------------------------

// Positions the reader at `position` with `needed` bytes behind it, or
// raises the parsing exception for a PDU too short for the command.
ByteReader commandAt(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t position,
                     std::size_t needed, const wchar_t* function) {
    // A null command pointer counts as zero bytes, so every read on it fails into the exception.
    // The message adds 20 to turn command-area offsets into PDU offsets: position 8, needed 4 and
    // commandsLength 10 report offset 28 and 30 bytes received.
    ByteReader reader(commands, commands == nullptr ? 0 : commandsLength);
    // A negative position is rejected before the cast to size_t, where it would wrap into a huge
    // offset.
    if (position < 0 || !reader.seek(static_cast<std::size_t>(position)) || !reader.canRead(needed)) {
        const std::wstring message = L"PDU too short for the command at offset " +
                                     std::to_wstring(20LL + position) + L" (" + std::to_wstring(needed) +
                                     L" bytes needed, " + std::to_wstring(commandsLength + 20) + L" received)";
        throw PduParsingException(message.c_str(), KWQ_WIDEN(__FILE__), function, __LINE__);
    }
    return reader;
}

// Reads the command type at `position` and raises the parsing exception
// when it is not the expected one.
ByteReader expectType(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t position, bool swap,
                      std::uint32_t expectedType, const wchar_t* kind, const wchar_t* function) {
    ByteReader reader = commandAt(commands, commandsLength, position, 4, function);
    std::uint32_t type = 0;
    // commandAt already made sure four bytes are there, so this read cannot fall short; it follows
    // the byte order the header's drep declared.
    reader.readU32(type, !swap);
    if (type != expectedType) {
        const std::wstring message = L"Wrong Command Type for " + std::wstring(kind) + L" (" +
                                     std::to_wstring(expectedType) + L" is expected) but was " +
                                     std::to_wstring(type);
        KWQ_THROW(PduParsingException, message.c_str(), function);
    }
    return reader;
}

// ---- writing -------------------------------------------------------------------

ByteWriter beginPdu(std::uint16_t fragLength, std::uint16_t flags, std::uint16_t numberOfCommands) {
    ByteWriter w(fragLength);
    // The 16-byte common header has auth_length 0 and call id 0, and the flags and command count
    // behind it make the 20-byte RTS header, always little-endian.
    rpcpdu::writeCommonHeader(w, kPtypeRts, rpcpdu::PFC_FIRST_FRAG | rpcpdu::PFC_LAST_FRAG, fragLength, 0, 0);
    w.writeU16LE(flags);
    w.writeU16LE(numberOfCommands);
    return w;
}

void writeCommand(ByteWriter& w, CommandType type, std::uint32_t value) {
    // Each command with a value takes 8 bytes. ANCE and FlowControlAck are written by hand
    // elsewhere because their payloads differ.
    w.writeU32LE(type);
    w.writeU32LE(value);
}

// ---- reading -------------------------------------------------------------------

bool commandU32(const std::uint8_t* pdu, std::size_t length, std::size_t offset, bool swap, std::uint32_t& value) {
    // The offset is absolute in the PDU, where commands start at 20. This returns false when fewer
    // than 4 bytes follow it.
    ByteReader reader(pdu, length);
    return reader.seek(offset) && reader.readU32(value, !swap);
}

struct StartCommands {
    const std::uint8_t* commands;
    std::size_t length;
    bool swap;
    // Relative to the command area; 8 skips the Version command's type and value.
    std::int32_t position = 8;  // the first command (Version) is stepped over
};

StartCommands startCommands(const std::uint8_t* pdu, std::size_t length, const wchar_t* function) {
    Header header;
    // readHeader succeeds only with all 20 header bytes, so the subtraction below cannot
    // underflow. frag_length is not compared with length.
    if (pdu == nullptr || !readHeader(pdu, length, header)) {
        const std::wstring message = L"RTS PDU too short (" + std::to_wstring(pdu == nullptr ? 0 : length) +
                                     L" bytes received, 20 needed)";
        KWQ_THROW(PduParsingException, message.c_str(), function);
    }
    return StartCommands{pdu + kHeaderLength, length - kHeaderLength, header.swap};
}

void guid(StartCommands& c, Cookie16& out, CommandType type) {
    extractGUID(c.commands, c.length, c.position, c.swap, out.data(), type);
}

void u32(StartCommands& c, std::uint32_t& out, CommandType type) {
    extractUnsignedInt(c.commands, c.length, c.position, c.swap, out, type);
}

}  // namespace

void extractGUID(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t& position, bool swap,
                 std::uint8_t* guid, std::uint32_t expectedType) {
    const wchar_t* function = L"RpcConnector::extractGUID";
    // The returned reader is dropped because this call only checks the type.
    expectType(commands, commandsLength, position, swap, expectedType, L"GUID", function);
    // The GUID follows the 4-byte type. The position moves by 4 + 16 only after both checks pass,
    // because either check raises otherwise.
    ByteReader reader = commandAt(commands, commandsLength, position + 4, 16, function);
    reader.readBytes(guid, 16);
    position += 20;
}

void extractUnsignedInt(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t& position, bool swap,
                        std::uint32_t& value, std::uint32_t expectedType) {
    const wchar_t* function = L"RpcConnector::extractUnsignedInt";
    expectType(commands, commandsLength, position, swap, expectedType, L"unsigned int", function);
    ByteReader reader = commandAt(commands, commandsLength, position + 4, 4, function);
    reader.readU32(value, !swap);
    // 8 bytes: type and value.
    position += 8;
}

// 20 bytes: the header alone, with no commands.
std::vector<std::uint8_t> echoResponse() { return beginPdu(20, RTS_FLAG_ECHO, 0).take(); }

std::vector<std::uint8_t> connA3() {
    // 28 = 20 + one 8-byte command.
    ByteWriter w = beginPdu(28, RTS_FLAG_NONE, 1);
    writeCommand(w, ConnectionTimeout, kConnectionTimeout);
    return w.take();
}

std::vector<std::uint8_t> connC2(std::uint32_t receiveWindowSize) {
    // 44 = 20 + three 8-byte commands.
    ByteWriter w = beginPdu(44, RTS_FLAG_NONE, 3);
    writeCommand(w, Version, kVersion);
    writeCommand(w, ReceiveWindowSize, receiveWindowSize);
    writeCommand(w, ConnectionTimeout, kConnectionTimeout);
    return w.take();
}

std::vector<std::uint8_t> flowControlAck(std::uint32_t bytesReceived, std::uint32_t availableWindow,
                                         const Cookie16& channelCookie) {
    // 56 = 20 + Destination (8) + FlowControlAck type (4) + bytes received (4) + window (4) +
    // 16-byte cookie. The count of 2 covers Destination and FlowControlAck.
    ByteWriter w = beginPdu(56, RTS_FLAG_OTHER_CMD, 2);
    writeCommand(w, Destination, FDClient);
    w.writeU32LE(FlowControlAck);
    w.writeU32LE(bytesReceived);
    w.writeU32LE(availableWindow);
    w.writeBytes(channelCookie.data(), channelCookie.size());
    return w.take();
}

std::vector<std::uint8_t> outR1A1() {
    ByteWriter w = beginPdu(28, RTS_FLAG_RECYCLE_CHANNEL, 1);
    writeCommand(w, Destination, FDClient);
    return w.take();
}

std::vector<std::uint8_t> outR1A6() {
    // 32 = 20 + Destination (8) + the ANCE type alone (4).
    ByteWriter w = beginPdu(32, RTS_FLAG_NONE, 2);
    writeCommand(w, Destination, FDClient);
    w.writeU32LE(ANCE);
    return w.take();
}

std::vector<std::uint8_t> outR1A10() {
    // 24 = 20 + the ANCE type.
    ByteWriter w = beginPdu(24, RTS_FLAG_EOF, 1);
    w.writeU32LE(ANCE);
    return w.take();
}

std::vector<std::uint8_t> inR1A4() {
    // 52 = 20 + four 8-byte commands.
    ByteWriter w = beginPdu(52, RTS_FLAG_NONE, 4);
    writeCommand(w, Destination, FDClient);
    writeCommand(w, Version, kVersion);
    writeCommand(w, ReceiveWindowSize, kReceiveWindowSize);
    writeCommand(w, ConnectionTimeout, kConnectionTimeout);
    return w.take();
}

bool readHeader(const std::uint8_t* pdu, std::size_t length, Header& header) {
    ByteReader reader(pdu, length);
    std::uint8_t drep0 = 0;
    Header h;
    // ptype is at offset 2 and the first drep byte at 4; pfc_flags at 3 is skipped.
    if (!reader.seek(2) || !reader.readU8(h.ptype) || !reader.skip(1) || !reader.readU8(drep0))
        return false;
    // swap is true when the drep declares big-endian.
    h.swap = (drep0 & 0xF0) == 0;
    // frag_length as the PDU was framed: in the declared byte order.
    if (!reader.skip(3) || !reader.readU16(h.fragLength, !h.swap) || !reader.skip(6) || !reader.readU16LE(h.flags) ||
        !reader.readU16LE(h.numberOfCommands))
        return false;
    // `header` is left untouched when any read fails.
    header = h;
    return true;
}

bool isRecycleVariant(const std::uint8_t* pdu, std::size_t length) {
    startCommands(pdu, length, L"rts::isRecycleVariant");  // raises for a short PDU
    Header header;
    // The result is ignored because startCommands has already raised if this read would fail.
    readHeader(pdu, length, header);
    return (header.flags & RTS_FLAG_RECYCLE_CHANNEL) != 0;
}

ConnB1 readConnB1(const std::uint8_t* pdu, std::size_t length) {
    StartCommands c = startCommands(pdu, length, L"rts::readConnB1");
    ConnB1 b1;
    // Commands are expected at command-area offsets 8, 28, 48, 56 and 64, in this order; a type
    // out of place raises.
    guid(c, b1.virtualConnectionCookie, Cookie);
    guid(c, b1.inChannelCookie, Cookie);
    u32(c, b1.channelLifetime, ChannelLifetime);
    u32(c, b1.clientKeepalive, ClientKeepalive);
    guid(c, b1.associationGroupId, AssociationGroupId);
    return b1;
}

ConnA1 readConnA1(const std::uint8_t* pdu, std::size_t length) {
    StartCommands c = startCommands(pdu, length, L"rts::readConnA1");
    ConnA1 a1;
    // Expects commands at command-area offsets 8, 28 and 48.
    guid(c, a1.virtualConnectionCookie, Cookie);
    guid(c, a1.outChannelCookie, Cookie);
    u32(c, a1.receiveWindowSize, ReceiveWindowSize);
    return a1;
}

InR1A1 readInR1A1(const std::uint8_t* pdu, std::size_t length) {
    StartCommands c = startCommands(pdu, length, L"rts::readInR1A1");
    InR1A1 a1;
    guid(c, a1.virtualConnectionCookie, Cookie);
    guid(c, a1.predecessorChannelCookie, Cookie);
    guid(c, a1.successorChannelCookie, Cookie);
    return a1;
}

OutR1A3 readOutR1A3(const std::uint8_t* pdu, std::size_t length) {
    StartCommands c = startCommands(pdu, length, L"rts::readOutR1A3");
    OutR1A3 a3;
    guid(c, a3.virtualConnectionCookie, Cookie);
    guid(c, a3.predecessorChannelCookie, Cookie);
    guid(c, a3.successorChannelCookie, Cookie);
    u32(c, a3.receiveWindowSize, ReceiveWindowSize);
    return a3;
}

bool isClientKeepAlive(const std::uint8_t* pdu, std::size_t length, std::uint32_t& interval) {
    Header h;
    std::uint32_t type = 0;
    std::uint32_t value = 0;
    // The type is read at PDU offset 20 and its value at 24. A PDU with more than one command is
    // not taken as a keep-alive, even when its first command is ClientKeepalive.
    if (!readHeader(pdu, length, h) || !commandU32(pdu, length, 20, h.swap, type)) return false;
    if (type != ClientKeepalive || h.numberOfCommands != 1) return false;
    if (!commandU32(pdu, length, 24, h.swap, value)) return false;
    // `interval` is written only on success.
    interval = value;
    return true;
}

bool isPing(const std::uint8_t* pdu, std::size_t length) {
    Header h;
    // `flags` must equal RTS_FLAG_PING exactly, so any other flag bit makes this false.
    return readHeader(pdu, length, h) && h.numberOfCommands == 0 && h.flags == RTS_FLAG_PING;
}

bool isInR1A5(const std::uint8_t* pdu, std::size_t length) {
    Header h;
    // Only frag_length 40 is compared; flags and commands are not looked at.
    return readHeader(pdu, length, h) && h.fragLength == 40;
}

bool isFlowControlAckWithDestination(const std::uint8_t* pdu, std::size_t length, std::uint32_t& bytesReceived,
                                     std::uint32_t& availableWindow, Cookie16* channelCookie) {
    Header h;
    std::uint32_t destinationType = 0, destination = 0, ackType = 0, received = 0, window = 0;
    // The fixed layout that flowControlAck also writes: 56 bytes, two commands.
    if (!readHeader(pdu, length, h) || h.fragLength != 56 || h.flags != RTS_FLAG_OTHER_CMD ||
        h.numberOfCommands != 2)
        return false;
    // The values are read at PDU offsets 20, 24, 28, 32 and 36.
    if (!commandU32(pdu, length, 20, h.swap, destinationType) || !commandU32(pdu, length, 24, h.swap, destination) ||
        !commandU32(pdu, length, 28, h.swap, ackType) || !commandU32(pdu, length, 32, h.swap, received) ||
        !commandU32(pdu, length, 36, h.swap, window))
        return false;
    // Only an ack addressed to FDOutProxy is accepted.
    if (destinationType != Destination || destination != FDOutProxy || ackType != FlowControlAck) return false;
    constexpr std::size_t kCookieOffset = 40;
    if (channelCookie != nullptr) {
        // A requested cookie must fit at offset 40; otherwise this returns false and the counters
        // stay unset.
        if (length < kCookieOffset + channelCookie->size()) return false;
        std::copy(pdu + kCookieOffset, pdu + kCookieOffset + channelCookie->size(), channelCookie->begin());
    }
    // Outputs are set only after every check passes, although the cookie may already have been
    // copied.
    bytesReceived = received;
    availableWindow = window;
    return true;
}

bool isOutR1A7(const std::uint8_t* pdu, std::size_t length, bool outChannelRecycling) {
    Header h;
    std::uint32_t type = 0;
    // Recognised only while out-channel recycling is in progress; otherwise this is false without
    // reading anything.
    return outChannelRecycling && readHeader(pdu, length, h) && h.fragLength == 56 &&
           h.flags == RTS_FLAG_OUT_CHANNEL && h.numberOfCommands == 3 && commandU32(pdu, length, 20, h.swap, type) &&
           type == Destination;
}

bool isOutR1A11(const std::uint8_t* pdu, std::size_t length, bool outChannelRecycling) {
    Header h;
    std::uint32_t type = 0;
    // The ANCE type must stand at offset 20; the command count is not compared.
    return outChannelRecycling && readHeader(pdu, length, h) && h.fragLength == 24 && h.flags == RTS_FLAG_NONE &&
           commandU32(pdu, length, 20, h.swap, type) && type == ANCE;
}

bool isOutR2C1(const std::uint8_t* pdu, std::size_t length, bool outChannelRecycling) {
    Header h;
    std::uint32_t type = 0;
    // A ping flag with a single Empty command.
    return outChannelRecycling && readHeader(pdu, length, h) && h.fragLength == 24 && h.flags == RTS_FLAG_PING &&
           h.numberOfCommands == 1 && commandU32(pdu, length, 20, h.swap, type) && type == Empty;
}

}  // namespace kwq::rts
