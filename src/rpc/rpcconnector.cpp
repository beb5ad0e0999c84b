/*
 * Reads typed RTS commands from the command area of a PDU. Each command is a 32-bit type followed
 * by its value, read in the byte order chosen by `swap`. commandAt checks every read against the
 * area's bounds first and throws PduParsingException when it falls outside. `position` advances
 * only after a command was read whole.
 */
#include "rpc/rpcconnector.h"

#include <string>

#include "common/bytes.h"

namespace kwq {
namespace {

// Positions the reader at `position` with `needed` bytes behind it, or
// raises the parsing exception for a PDU too short for the command.
ByteReader commandAt(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t position,
                     std::size_t needed, const wchar_t* function) {
    // A null area counts as empty, so every read fails the bound check. The message adds 20 to the
    // offset and to the length. Position 8 needing 4 bytes of a 10-byte area reads "offset 28 (4
    // bytes needed, 30 received)".
    ByteReader reader(commands, commands == nullptr ? 0 : commandsLength);
    if (position < 0 || !reader.seek(static_cast<std::size_t>(position)) || !reader.canRead(needed)) {
        const std::wstring message = L"PDU too short for the command at offset " +
                                     std::to_wstring(20LL + position) + L" (" + std::to_wstring(needed) +
                                     L" bytes needed, " + std::to_wstring(commandsLength + 20) + L" received)";
        throw RpcConnector::PduParsingException(message.c_str(), KWQ_WIDEN(__FILE__), function, __LINE__);
    }
    return reader;
}

}  // namespace

void RpcConnector::extractGUID(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t& position,
                               bool swap, std::uint8_t* guid, std::uint32_t expectedType) {
    ByteReader reader = commandAt(commands, commandsLength, position, 4, L"RpcConnector::extractGUID");
    std::uint32_t type = 0;
    reader.readU32(type, !swap);
    if (type != expectedType) {
        const std::wstring message = L"Wrong Command Type for GUID (" + std::to_wstring(expectedType) +
                                     L" is expected) but was " + std::to_wstring(type);
        KWQ_THROW(PduParsingException, message.c_str(), L"RpcConnector::extractGUID");
    }
    // The 16 GUID bytes are bounds-checked only after the type matched, so a short command of the
    // wrong type reports its type. The bytes are copied as they are, whatever `swap` says.
    reader = commandAt(commands, commandsLength, position + 4, 16, L"RpcConnector::extractGUID");
    reader.readBytes(guid, 16);
    position += 20;
}

void RpcConnector::extractUnsignedInt(const std::uint8_t* commands, std::size_t commandsLength,
                                      std::int32_t& position, bool swap, std::uint32_t& value,
                                      std::uint32_t expectedType) {
    ByteReader reader = commandAt(commands, commandsLength, position, 4, L"RpcConnector::extractUnsignedInt");
    std::uint32_t type = 0;
    reader.readU32(type, !swap);
    if (type != expectedType) {
        const std::wstring message = L"Wrong Command Type for unsigned int (" + std::to_wstring(expectedType) +
                                     L" is expected) but was " + std::to_wstring(type);
        KWQ_THROW(PduParsingException, message.c_str(), L"RpcConnector::extractUnsignedInt");
    }
    reader = commandAt(commands, commandsLength, position + 4, 4, L"RpcConnector::extractUnsignedInt");
    reader.readU32(value, !swap);
    // Type and value take 8 bytes. As in extractGUID, position moves only when both were read.
    position += 8;
}

}  // namespace kwq
