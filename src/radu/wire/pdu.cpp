/*
 * Finds the stub inside a received connection-oriented request and builds the response-type PDUs
 * that answer calls. parseRequestPdu reads the 24-byte common header in the byte order its
 * packed_drep declares. It then checks the frag_length and the PDU type, and when auth_length is
 * set it trims the padding, the security trailer and the verifier from the stub's end.
 * frameResponse, writePipeDataHeader and buildFinalPipePdu share writeResponseHeader and differ
 * only in pfc_flags and stub. A pipe writes its header once with PFC_FIRST_FRAG, then headers with
 * no flags, then a final PDU with PFC_LAST_FRAG.
 */
#include "radu/wire/pdu.h"

#include <cstring>
#include <string>

namespace kwq::tsproxy {
namespace {

constexpr std::uint8_t kPtypeRequest = 0;
constexpr std::uint8_t kPtypeResponse = 2;
constexpr std::uint8_t PFC_OBJECT_UUID = 0x80;
constexpr std::size_t kSecurityTrailerLength = 8;
constexpr std::size_t kAuthPadOffset = 2;  // auth_pad_length within the security trailer

// The response header (C706 chapter 12), little-endian, p_cont_id 0.
void writeResponseHeader(ByteWriter& w, std::uint8_t flags, std::uint32_t callId, std::size_t stubLength) {
    // A frag_length too large for 16 bits is written as 0: a 70000-byte stub gives 70024, above
    // 0xFFFF, so the field becomes 0.
    const std::size_t pduLength = kPduHeaderLength + stubLength;
    w.writeU8(5);  // rpc_vers
    w.writeU8(0);  // rpc_vers_minor
    w.writeU8(kPtypeResponse);
    w.writeU8(flags);
    w.writeBytes("\x10\x00\x00\x00", 4);  // packed_drep: little-endian, ASCII, IEEE
    w.writeU16LE(pduLength <= kMaxPduLength ? static_cast<std::uint16_t>(pduLength) : 0);
    w.writeU16LE(0);  // auth_length: the send path adds the trailer
    w.writeU32LE(callId);
    // alloc_hint covers only the stub, not the 24 header bytes.
    w.writeU32LE(static_cast<std::uint32_t>(stubLength));  // alloc_hint
    w.writeZeros(4);                                          // p_cont_id, cancel_count, reserved
}

std::string number(std::size_t v) { return std::to_string(v); }

}  // namespace

WireStatus parseRequestPdu(const std::uint8_t* pdu, std::size_t length, RequestPdu& out) {
    ByteReader r(pdu, length);
    std::uint8_t version = 0, minor = 0, ptype = 0, flags = 0, drep[4] = {};
    std::uint16_t fragLength = 0, authLength = 0, contextId = 0, opnum = 0;
    std::uint32_t callId = 0, allocHint = 0;
    if (!(r.readU8(version) && r.readU8(minor) && r.readU8(ptype) && r.readU8(flags) && r.readBytes(drep, 4))) {
        return WireStatus::failure("a request PDU of " + number(length) + " bytes is shorter than its header");
    }
    // The header's integers in the byte order the data representation declares.
    const bool littleEndian = (drep[0] & 0xF0) != 0;
    if (!(r.readU16(fragLength, littleEndian) && r.readU16(authLength, littleEndian) && r.readU32(callId, littleEndian)))
        return WireStatus::failure("a request PDU of " + number(length) + " bytes is shorter than its header");
    if (!(r.readU32(allocHint, littleEndian) && r.readU16LE(contextId) && r.readU16(opnum, littleEndian)))
        return WireStatus::failure("a request PDU of " + number(length) + " bytes is shorter than its header");
    if (ptype != kPtypeRequest) return WireStatus::failure("PDU type " + number(ptype) + " is not a request");
    // A request joined from fragments that 16 bits cannot measure carries
    // frag_length 0.
    if (fragLength != length && !(fragLength == 0 && length > kMaxPduLength)) {
        // With 70024 bytes received, frag_length 0 is accepted; with 100 bytes received,
        // frag_length 0 is rejected.
        return WireStatus::failure("frag_length " + number(fragLength) + " differs from the " + number(length) +
                                   " bytes received");
    }
    if (flags & PFC_OBJECT_UUID) return WireStatus::failure("a request with an object UUID");

    // Without auth_length the stub runs to the end of the received bytes.
    std::size_t stubEnd = length;
    if (authLength != 0) {
        // All 24 header bytes were read successfully above, so `length` is at least 24 and this
        // subtraction cannot wrap.
        const std::size_t behindHeader = length - kPduHeaderLength;
        // The verifier and the 8-byte trailer must both fit behind the header. With length 200,
        // behindHeader is 176, and auth_length 16 leaves 160, which is at least 8.
        if (authLength > behindHeader || behindHeader - authLength < kSecurityTrailerLength) {
            return WireStatus::failure("auth_length " + number(authLength) + " and the security trailer exceed the " +
                                       number(behindHeader) + " bytes behind the header");
        }
        // Continuing that case, the trailer starts at 200 - 16 - 8 = 176, and auth_pad_length is
        // its third byte, at offset 178.
        const std::size_t trailer = length - authLength - kSecurityTrailerLength;
        std::uint8_t padLength = 0;
        if (!(r.seek(trailer + kAuthPadOffset) && r.readU8(padLength)))
            return WireStatus::failure("the security trailer lies outside the PDU");
        // The padding must lie within the bytes between the header and the trailer. With trailer
        // 176 and pad 8, stubEnd is 168 and stubLength is 144.
        if (padLength > trailer - kPduHeaderLength) {
            return WireStatus::failure("auth_pad_length " + number(padLength) + " exceeds the " +
                                       number(trailer - kPduHeaderLength) + " stub bytes");
        }
        stubEnd = trailer - padLength;
    }
    out.opnum = opnum;
    out.callId = callId;
    out.allocHint = allocHint;
    out.littleEndian = littleEndian;
    // The stub points into the caller's buffer, which must outlive the RequestPdu.
    out.stub = pdu + kPduHeaderLength;
    out.stubLength = stubEnd - kPduHeaderLength;
    return {};
}

void frameResponse(Bytes& pdu, std::uint32_t callId, const Bytes& stub) {
    // The writer is sized for the header and the stub, plus kSecurityTrailerRoom so the send path
    // can append its trailer.
    ByteWriter w(kPduHeaderLength + stub.size() + kSecurityTrailerRoom);
    writeResponseHeader(w, PFC_FIRST_FRAG | PFC_LAST_FRAG, callId, stub.size());
    w.writeBytes(stub);
    pdu = w.take();
}

WireStatus writePipeDataHeader(std::uint8_t* out, std::size_t capacity, std::uint32_t callId, bool firstPdu,
                               std::size_t dataLength) {
    if (capacity < kPduHeaderLength)
        return WireStatus::failure("a pipe PDU header needs 24 bytes, the buffer has " + number(capacity));
    // This cap keeps dataLength + 24 within 0xFFFF, so a pipe header never carries frag_length 0.
    if (dataLength > kMaxPduLength - kPduHeaderLength) {
        return WireStatus::failure("a pipe PDU cannot carry " + number(dataLength) + " bytes (at most " +
                                   number(kMaxPduLength - kPduHeaderLength) + ")");
    }
    // The header is built in a scratch writer and then copied, so exactly 24 bytes of `out` are
    // written and the data behind them is left alone.
    ByteWriter w(kPduHeaderLength);
    writeResponseHeader(w, firstPdu ? PFC_FIRST_FRAG : 0, callId, dataLength);
    std::memcpy(out, w.bytes().data(), kPduHeaderLength);
    return {};
}

void buildFinalPipePdu(Bytes& pdu, std::uint32_t callId, std::uint32_t result) {
    ByteWriter w(kPduHeaderLength + 4 + kSecurityTrailerRoom);
    // The last PDU of a pipe carries no PFC_FIRST_FRAG, because earlier data PDUs already opened
    // the call's response. It is 24 header bytes plus the 4-byte result.
    writeResponseHeader(w, PFC_LAST_FRAG, callId, 4);
    w.writeU32LE(result);
    pdu = w.take();
}

}  // namespace kwq::tsproxy
