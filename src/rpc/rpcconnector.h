// The connector of one accepted connection (its TLS handshake, HTTP
// authentication and channel dispatch). So far this holds the RTS command
// readers that the channel start handlers use and their exception type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/baseexception.h"

namespace kwq {

class RpcConnector {
public:
    // Raised by the RTS command readers for a command of an unexpected type
    // or a PDU too short for its layout.
    class PduParsingException : public BaseException {
    public:
        using BaseException::BaseException;
        const wchar_t* name() const noexcept override { return L"PduParsingException"; }
    };

    // Reads a 16-byte command (Cookie, AssociationGroupId) of the expected
    // type at `position` in the command area (the PDU from offset 20 on,
    // `commandsLength` bytes received). The type is byte-reversed when
    // `swap` is set (big-endian client); the 16 bytes are copied as they
    // stand. Advances `position` by 20.
    static void extractGUID(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t& position,
                            bool swap, std::uint8_t* guid, std::uint32_t expectedType);
    // The same for a command with a 32-bit value (byte-reversed with its
    // type when `swap` is set). Advances `position` by 8.
    static void extractUnsignedInt(const std::uint8_t* commands, std::size_t commandsLength, std::int32_t& position,
                                   bool swap, std::uint32_t& value, std::uint32_t expectedType);
};

}  // namespace kwq
