// Connection-oriented request and response PDUs of the TsProxy calls
// (C706 chapter 12, MS-RPCE): locating a request's stub, framing answers,
// and the receive pipe's PDUs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "radu/wire/ndr.h"

namespace kwq::tsproxy {

constexpr std::size_t kPduHeaderLength = 24;
// Room an answer keeps behind its PDU for the send path: padding, the
// security trailer and the verifier.
constexpr std::size_t kSecurityTrailerRoom = 48;
// Longest PDU a 16-bit frag_length describes.
constexpr std::size_t kMaxPduLength = 0xFFFF;

constexpr std::uint8_t PFC_FIRST_FRAG = 0x01;
constexpr std::uint8_t PFC_LAST_FRAG = 0x02;

// The TsProxy operation numbers (MS-TSGU 3.1.4).
enum class Opnum : std::uint16_t {
    CreateTunnel = 1,
    AuthorizeTunnel = 2,
    MakeTunnelCall = 3,
    CreateChannel = 4,
    CloseChannel = 6,
    CloseTunnel = 7,
    SetupReceivePipe = 8,
    SendToServer = 9,
};

// A received request PDU. The common header is read little-endian; the
// opnum and the alloc hint follow the sender's integer representation, as
// does the NDR of the stub.
struct RequestPdu {
    std::uint16_t opnum = 0;
    std::uint32_t callId = 0;     // echoed unchanged in every answer
    std::uint32_t allocHint = 0;  // the sender's figure; stubLength is what counts
    bool littleEndian = true;
    const std::uint8_t* stub = nullptr;
    std::size_t stubLength = 0;
};

// Locates the stub of a request PDU of `length` received bytes: behind the
// 24-byte header and, when auth_length is not 0, before the auth padding,
// the 8-byte security trailer and the auth_length bytes of the verifier.
// Fails when frag_length is not the received length (0 stands for a
// request joined from fragments that is longer than kMaxPduLength), the
// PDU is not a request, it carries an object UUID, or the trailer and its
// padding do not fit behind the header.
WireStatus parseRequestPdu(const std::uint8_t* pdu, std::size_t length, RequestPdu& out);

// Makes `pdu` the response PDU of a call: the 24-byte header (pfc_flags
// PFC_FIRST_FRAG | PFC_LAST_FRAG, alloc_hint = stub length) and the stub,
// with capacity for the security trailer behind it. A PDU longer than
// kMaxPduLength gets frag_length 0: the RPC engine sends it in fragments
// with headers of their own.
void frameResponse(Bytes& pdu, std::uint32_t callId, const Bytes& stub);

// The 24-byte header of a receive-pipe data PDU carrying `dataLength` host
// bytes, written to out[0, 24) so that the data can be read straight into
// the buffer behind it: pfc_flags PFC_FIRST_FRAG on the pipe's first PDU
// and 0 on every later one (never PFC_LAST_FRAG), frag_length dataLength +
// 24, alloc_hint dataLength. Fails when `capacity` is below 24 or the PDU
// would exceed kMaxPduLength.
WireStatus writePipeDataHeader(std::uint8_t* out, std::size_t capacity, std::uint32_t callId, bool firstPdu,
                               std::size_t dataLength);

// The 28-byte PDU that ends a receive pipe: pfc_flags PFC_LAST_FRAG and the
// 32-bit result as its stub.
void buildFinalPipePdu(Bytes& pdu, std::uint32_t callId, std::uint32_t result);

}  // namespace kwq::tsproxy
