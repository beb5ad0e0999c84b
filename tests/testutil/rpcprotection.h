// TEST HELPER ONLY: the constants and buffer list a client uses to protect
// RPC PDUs with NTLM as FreeRDP 2 does (auth type RPC_C_AUTHN_WINNT, the
// header and sec_trailer signed but never encrypted), shared by the RPC
// security driver and the gateway client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/secpkg/sspi.h"

namespace kwq::testutil {

constexpr std::uint8_t kAuthTypeWinNt = 10;  // RPC_C_AUTHN_WINNT: raw NTLM, as FreeRDP binds
// FreeRDP's NEGOTIATE flags in its RPC context (signing only), and with
// sealing, as a client that binds at the privacy level asks.
constexpr std::uint32_t kRpcSigningFlags = 0xE2088297;
constexpr std::uint32_t kRpcSealingFlags = 0xE20882B7;

// The four buffers over a protected PDU: header and sec_trailer read-only.
struct PduBuffers {
    platform::SecBuffer b[4];
    platform::SecBufferDesc desc{4, b};
    PduBuffers(std::uint8_t* pdu, std::size_t header, std::size_t trailer, std::size_t verifier) {
        using namespace platform;
        b[0] = {static_cast<std::uint32_t>(header), SECBUFFER_DATA | SECBUFFER_READONLY, pdu};
        b[1] = {static_cast<std::uint32_t>(trailer - header), SECBUFFER_DATA, pdu + header};
        b[2] = {8, SECBUFFER_DATA | SECBUFFER_READONLY, pdu + trailer};
        b[3] = {static_cast<std::uint32_t>(verifier), SECBUFFER_TOKEN, pdu + trailer + 8};
    }
};

}  // namespace kwq::testutil
