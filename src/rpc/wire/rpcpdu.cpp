/*
 * Reads and writes the connection-oriented RPC PDUs the gateway handles. readHeader decodes the
 * 16-byte common header in the sender's byte order; readFrame checks frag_length against the bytes
 * read and finds the body and any auth trailer; readRequest and readBind build on it. answerBind
 * gives each offered presentation context its result through selectResult, and writeBindAck or
 * writeAlterContextResp serialize that answer. writeFault and writeResponseHeader write fixed-size
 * PDUs, and planFragments cuts a response stub into fragments that fit the client's fragment size
 * and the trailer's padding.
 */
#include "rpc/wire/rpcpdu.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/bytes.h"

namespace kwq::rpcpdu {
namespace {

// Every PDU written here carries this data representation, so all writers store integers
// little-endian whatever the client used.
constexpr std::uint8_t kDrep[4] = {0x10, 0x00, 0x00, 0x00};  // little-endian, ASCII, IEEE
// The secondary address of bind_ack and alter_context_resp: "3388" and its
// terminating zero (the port the client asked for in the URL).
constexpr char kSecondaryAddress[] = "3388";
// One p_result: result (2), reason (2) and a 20-byte transfer syntax.
constexpr std::size_t kResultLength = 24;
// The 16-byte header, max_xmit_frag, max_recv_frag and assoc_group_id (8), the address length (2)
// and "3388" with its zero (5) come to 31 bytes, aligned to 32, then n_results and two reserved
// fields (4): 36.
constexpr std::size_t kBindAnswerFixedLength = 36;
// A presentation context with a single transfer syntax: p_cont_id,
// n_transfer_syn, reserved, the abstract syntax and one transfer syntax.
constexpr std::size_t kSmallestContext = 4 + 20 + 20;

// A syntax is 20 bytes: a 16-byte UUID and a version always read little-endian; false when the
// reader runs out.
bool readSyntax(ByteReader& reader, SyntaxId& syntax) {
    return reader.readBytes(syntax.uuid.data(), syntax.uuid.size()) && reader.readU32LE(syntax.version);
}

void writeSyntax(ByteWriter& w, const SyntaxId& syntax) {
    w.writeBytes(syntax.uuid.data(), syntax.uuid.size());
    w.writeU32LE(syntax.version);
}

// readFrame has already checked that the body holds the trailer and auth value, so the offset
// cannot wrap; a read that still fails is reported as AuthLengthTooLarge.
PduError readTrailer(const std::uint8_t* pdu, std::size_t length, std::uint16_t authLength, AuthTrailer& trailer) {
    ByteReader reader(pdu, length);
    AuthTrailer t;
    t.offset = length - authLength - kSecTrailerLength;
    if (!reader.seek(t.offset) || !reader.readU8(t.authType) || !reader.readU8(t.authLevel) ||
        !reader.readU8(t.authPadLength) || !reader.readU8(t.authReserved) || !reader.readU32LE(t.authContextId))
        return PduError::AuthLengthTooLarge;
    t.valueOffset = t.offset + kSecTrailerLength;
    t.valueLength = authLength;
    trailer = t;
    return PduError::None;
}

// The transfer syntax count is checked against what is left before the vector is sized, so the
// loop's unchecked reads always succeed; at most 255 syntaxes, 5100 bytes.
PduError readContext(ByteReader& reader, PresentationContext& context) {
    std::uint8_t transferCount = 0;
    if (!reader.readU16LE(context.contextId) || !reader.readU8(transferCount) || !reader.skip(1) ||
        !readSyntax(reader, context.abstractSyntax))
        return PduError::ContextListTruncated;
    if (transferCount == 0) return PduError::NoTransferSyntax;
    if (!reader.canRead(std::size_t{transferCount} * 20)) return PduError::ContextListTruncated;
    context.transferSyntaxes.resize(transferCount);
    for (SyntaxId& syntax : context.transferSyntaxes) readSyntax(reader, syntax);
    return PduError::None;
}

bool offers(const PresentationContext& context, const SyntaxId& syntax) {
    const auto& offered = context.transferSyntaxes;
    return std::find(offered.begin(), offered.end(), syntax) != offered.end();
}

// An interface is served when its UUID and major version match and the
// minor version asked for is not newer than the one implemented (C706 12.6.3.1).
bool isTsProxy(const SyntaxId& abstractSyntax) {
    // The version packs the major number in the low 16 bits and the minor in the high 16:
    // 0x00030001 is major 1, minor 3.
    const std::uint32_t major = abstractSyntax.version & 0xffff;
    const std::uint32_t minor = abstractSyntax.version >> 16;
    return abstractSyntax.uuid == kTsProxySyntax.uuid && major == (kTsProxySyntax.version & 0xffff) &&
           minor <= (kTsProxySyntax.version >> 16);
}

// n_results is one byte, so more than 255 results cannot be said and throw. One result gives 36 +
// 24 = 60 bytes; both answer types offer header signing and concurrent multiplexing and echo the
// client's fragment sizes.
std::vector<std::uint8_t> writeBindAnswer(std::uint8_t ptype, const BindAnswer& answer) {
    if (answer.results.size() > 255) throw std::length_error("more than 255 presentation context results");
    const std::size_t length = kBindAnswerFixedLength + kResultLength * answer.results.size();
    ByteWriter w(length);
    writeCommonHeader(w, ptype, PFC_FIRST_FRAG | PFC_LAST_FRAG | PFC_SUPPORT_HEADER_SIGN | PFC_CONC_MPX,
                      static_cast<std::uint16_t>(length), 0, answer.callId);
    w.writeU16LE(answer.maxXmitFrag);
    w.writeU16LE(answer.maxRecvFrag);
    w.writeU32LE(answer.assocGroupId);
    // The length counts the terminating zero: 5.
    w.writeU16LE(sizeof kSecondaryAddress);
    w.writeBytes(kSecondaryAddress, sizeof kSecondaryAddress);
    // Pads from 31 to 32 bytes, so n_results starts on a 4-byte boundary.
    w.align(4);
    w.writeU8(static_cast<std::uint8_t>(answer.results.size()));  // n_results
    w.writeU8(0);                                                  // reserved
    w.writeU16LE(0);                                               // reserved2
    for (const ContextResult& r : answer.results) {
        w.writeU16LE(r.result);
        w.writeU16LE(r.reason);
        writeSyntax(w, r.transferSyntax);
    }
    return w.take();
}

}  // namespace

// Always 16 bytes, always little-endian, with the representation of kDrep.
void writeCommonHeader(ByteWriter& w, std::uint8_t ptype, std::uint8_t pfcFlags, std::uint16_t fragLength,
                       std::uint16_t authLength, std::uint32_t callId) {
    w.writeU8(5);  // rpc_vers
    w.writeU8(0);  // rpc_vers_minor
    w.writeU8(ptype);
    w.writeU8(pfcFlags);
    w.writeBytes(kDrep, sizeof kDrep);
    w.writeU16LE(fragLength);
    w.writeU16LE(authLength);
    w.writeU32LE(callId);
}

// Only the leading bytes in kBtfnPrefix are compared; the rest of the UUID carries the feature
// bits.
bool isBtfnSyntax(const SyntaxId& syntax) {
    return std::equal(kBtfnPrefix.begin(), kBtfnPrefix.end(), syntax.uuid.begin());
}

// Bytes 8 and 9 of the UUID, taken little-endian, hold the offered features.
std::uint16_t btfnFeatures(const SyntaxId& syntax) {
    return static_cast<std::uint16_t>(syntax.uuid[8] | (syntax.uuid[9] << 8));
}

const char* errorText(PduError error) {
    switch (error) {
        case PduError::None: return "no error";
        case PduError::TooShort: return "PDU shorter than its fixed part";
        case PduError::FragLengthMismatch: return "frag_length differs from the bytes received";
        case PduError::WrongType: return "unexpected packet type";
        case PduError::AuthLengthTooLarge: return "auth_length does not fit inside the PDU";
        case PduError::PadBeyondBody: return "auth_pad_length is longer than the PDU body";
        case PduError::NoContext: return "no presentation context offered";
        case PduError::ContextListTruncated: return "presentation context list runs beyond the PDU body";
        case PduError::NoTransferSyntax: return "presentation context without a transfer syntax";
        case PduError::FragmentTooSmall: return "receive fragment size leaves no room for stub data";
        case PduError::StubTooLong: return "stub too long for alloc_hint";
    }
    return "unknown error";
}

// The version bytes are skipped unchecked; a high nibble of 0 in the first drep byte means
// big-endian, so 0x10 is little-endian. Fewer than 16 bytes give TooShort.
PduError readHeader(const std::uint8_t* pdu, std::size_t length, Header& header) {
    ByteReader reader(pdu, length);
    Header h;
    std::uint8_t drep0 = 0;
    if (!reader.seek(2) || !reader.readU8(h.ptype) || !reader.readU8(h.pfcFlags) || !reader.readU8(drep0))
        return PduError::TooShort;
    h.bigEndian = (drep0 & 0xF0) == 0;
    const bool littleEndian = !h.bigEndian;
    if (!reader.skip(3) || !reader.readU16(h.fragLength, littleEndian) || !reader.readU16(h.authLength, littleEndian) ||
        !reader.readU32(h.callId, littleEndian))
        return PduError::TooShort;
    header = h;
    return PduError::None;
}

// The body runs from the fixed part to the end, or, with an auth_length, to the auth padding that
// precedes the trailer; the padding is cut from bodyLength and must lie within the body.
PduError readFrame(const std::uint8_t* pdu, std::size_t length, std::size_t fixedLength, Frame& frame) {
    Frame f;
    if (const PduError e = readHeader(pdu, length, f.header); e != PduError::None) return e;
    if (f.header.fragLength != length) return PduError::FragLengthMismatch;
    if (length < fixedLength) return PduError::TooShort;
    f.bodyOffset = fixedLength;
    f.bodyLength = length - fixedLength;
    if (f.header.authLength != 0) {
        // The sec_trailer and the auth value end the PDU, behind the fixed part.
        if (f.bodyLength < kSecTrailerLength + f.header.authLength) return PduError::AuthLengthTooLarge;
        AuthTrailer trailer;
        if (const PduError e = readTrailer(pdu, length, f.header.authLength, trailer); e != PduError::None) return e;
        const std::size_t beforeTrailer = trailer.offset - fixedLength;
        if (trailer.authPadLength > beforeTrailer) return PduError::PadBeyondBody;
        f.bodyLength = beforeTrailer - trailer.authPadLength;
        f.auth = trailer;
    }
    frame = f;
    return PduError::None;
}

PduError readRequest(const std::uint8_t* pdu, std::size_t length, Request& request) {
    Header header;
    if (const PduError e = readHeader(pdu, length, header); e != PduError::None) return e;
    if (header.ptype != kPtypeRequest) return PduError::WrongType;
    const bool hasObject = (header.pfcFlags & PFC_OBJECT_UUID) != 0;
    Frame frame;
    const std::size_t fixed = kRequestHeaderLength + (hasObject ? 16 : 0);
    if (const PduError e = readFrame(pdu, length, fixed, frame); e != PduError::None) return e;
    Request r;
    ByteReader reader(pdu, length);
    const bool littleEndian = !header.bigEndian;
    // readFrame has proved the PDU at least as long as the fixed part, so these reads are not
    // checked.
    reader.seek(kCommonHeaderLength);
    reader.readU32(r.allocHint, littleEndian);
    reader.readU16LE(r.contextId);
    reader.readU16(r.opnum, littleEndian);
    if (hasObject) {
        Uuid object;
        reader.readBytes(object.data(), object.size());
        r.object = object;
    }
    r.header = header;
    r.stubOffset = frame.bodyOffset;
    r.stubLength = frame.bodyLength;
    r.auth = frame.auth;
    request = r;
    return PduError::None;
}

PduError readBind(const std::uint8_t* pdu, std::size_t length, BindRequest& bind) {
    Header header;
    if (const PduError e = readHeader(pdu, length, header); e != PduError::None) return e;
    if (header.ptype != kPtypeBind && header.ptype != kPtypeAlterContext) return PduError::WrongType;
    Frame frame;
    if (const PduError e = readFrame(pdu, length, kBindHeaderLength, frame); e != PduError::None) return e;
    BindRequest b;
    std::uint8_t contextCount = 0;
    ByteReader reader(pdu, length);
    // These fixed fields lie within kBindHeaderLength, which readFrame has proved present.
    reader.seek(kCommonHeaderLength);
    reader.readU16LE(b.maxXmitFrag);
    reader.readU16LE(b.maxRecvFrag);
    reader.readU32LE(b.assocGroupId);
    reader.readU8(contextCount);
    if (contextCount == 0) return PduError::NoContext;
    ByteReader body;
    // The context list is read from a reader bounded by the body, so a trailer behind it is never
    // read as contexts.
    reader.sub(frame.bodyOffset, frame.bodyLength, body);
    // Every context takes at least 44 bytes: a count the body cannot hold is
    // refused before anything is allocated for it.
    if (body.size() / kSmallestContext < contextCount) return PduError::ContextListTruncated;
    b.contexts.resize(contextCount);
    for (PresentationContext& context : b.contexts)
        if (const PduError e = readContext(body, context); e != PduError::None) return e;
    b.header = header;
    b.auth = frame.auth;
    bind = std::move(b);
    return PduError::None;
}

// Each context gets its own answer:
// - the TsProxy interface (1.3, or an older minor version) offered with NDR
//   2.0 among its transfer syntaxes is accepted with NDR 2.0;
// - otherwise a context whose transfer syntaxes include the bind-time
//   feature negotiation syntax is answered with negotiate_ack and, as its
//   reason, the features it offers that the gateway agrees to (MS-RPCE
//   3.3.1.5.3), with a zero transfer syntax; FreeRDP offers 0x3 and gets 3;
// - anything else is refused by the provider with a zero transfer syntax:
//   "proposed transfer syntaxes not supported" for TsProxy without NDR 2.0
//   (NDR64 alone, say), "abstract syntax not supported" for another
//   interface or an unserved version of TsProxy.
ContextResult selectResult(const PresentationContext& context) {
    // Acceptance is tried first, so a TsProxy context offering both NDR 2.0 and the negotiation
    // syntax is accepted, not negotiated.
    const bool tsProxy = isTsProxy(context.abstractSyntax);
    if (tsProxy && offers(context, kNdr20Syntax)) return {kAcceptance, kReasonNotSpecified, kNdr20Syntax};
    const auto& offered = context.transferSyntaxes;
    const auto btfn = std::find_if(offered.begin(), offered.end(), isBtfnSyntax);
    if (btfn != offered.end())
        return {kNegotiateAck, static_cast<std::uint16_t>(btfnFeatures(*btfn) & kBtfnSupported), SyntaxId{}};
    return {kProviderRejection, tsProxy ? kProposedTransferSyntaxesNotSupported : kAbstractSyntaxNotSupported,
            SyntaxId{}};
}

// One result per context in the bind's order, as the answer must list them.
BindAnswer answerBind(const BindRequest& bind, std::uint32_t assocGroupId) {
    BindAnswer answer;
    answer.callId = bind.header.callId;
    answer.maxXmitFrag = bind.maxXmitFrag;
    answer.maxRecvFrag = bind.maxRecvFrag;
    answer.assocGroupId = assocGroupId;
    answer.results.reserve(bind.contexts.size());
    for (const PresentationContext& context : bind.contexts) answer.results.push_back(selectResult(context));
    return answer;
}

std::vector<std::uint8_t> writeBindAck(const BindAnswer& answer) { return writeBindAnswer(kPtypeBindAck, answer); }

std::vector<std::uint8_t> writeAlterContextResp(const BindAnswer& answer) {
    return writeBindAnswer(kPtypeAlterContextResp, answer);
}

// The 16-byte header and 16 bytes of fields: alloc_hint, context id, cancel count, reserved, the
// status and a reserved word.
std::vector<std::uint8_t> writeFault(std::uint32_t callId, std::uint32_t status) {
    ByteWriter w(kFaultLength);
    writeCommonHeader(w, kPtypeFault, PFC_FIRST_FRAG | PFC_LAST_FRAG, kFaultLength, 0, callId);
    w.writeU32LE(4);  // alloc_hint: the status
    w.writeU16LE(0);  // p_cont_id
    w.writeU8(0);     // cancel_count
    w.writeU8(0);     // reserved
    w.writeU32LE(status);
    w.writeU32LE(0);  // reserved
    return w.take();
}

// The 16-byte header and 8 bytes of alloc_hint, context id, cancel count and reserved are copied
// out as a fixed 24-byte array.
std::array<std::uint8_t, kResponseHeaderLength> writeResponseHeader(const ResponseHeader& header) {
    ByteWriter w(kResponseHeaderLength);
    writeCommonHeader(w, kPtypeResponse, header.pfcFlags, header.fragLength, header.authLength, header.callId);
    w.writeU32LE(header.allocHint);
    w.writeU16LE(header.contextId);
    w.writeU8(0);  // cancel_count
    w.writeU8(0);  // reserved
    std::array<std::uint8_t, kResponseHeaderLength> out{};
    std::memcpy(out.data(), w.bytes().data(), out.size());
    return out;
}

// For example, maxFragLength 4280 and no trailer: unit 8, chunk (4280 - 24) / 8 * 8 = 4256; a
// 10000-byte stub gives fragments of 4256, 4256 and 1488 bytes, alloc_hints 10000, 5744 and 1488,
// frag_lengths 4280, 4280 and 1512. A stub of 0 bytes still gives one empty fragment with both
// flags.
PduError planFragments(std::size_t stubLength, std::uint16_t maxFragLength, const FragmentRoom& room,
                       std::vector<Fragment>& fragments) {
    // Each fragment's alloc_hint is 32 bits and holds the whole remaining stub.
    if (stubLength > std::numeric_limits<std::uint32_t>::max()) return PduError::StubTooLong;
    const std::size_t alignment = std::max<std::size_t>(room.padAlignment, 1);
    const std::size_t unit = std::max<std::size_t>(alignment, 8);
    if (room.trailerLength > maxFragLength || alignment > maxFragLength) return PduError::FragmentTooSmall;
    const std::size_t overhead = kResponseHeaderLength + room.trailerLength;
    if (maxFragLength < overhead + unit) return PduError::FragmentTooSmall;
    // The most stub bytes a fragment other than the last carries: a whole
    // number of units, so its padding is empty and the last one's padding
    // still fits.
    const std::size_t chunk = (maxFragLength - overhead) / unit * unit;
    std::vector<Fragment> plan;
    plan.reserve(stubLength / chunk + 1);
    std::size_t offset = 0;
    do {
        Fragment f;
        f.offset = offset;
        f.length = std::min(chunk, stubLength - offset);
        f.allocHint = static_cast<std::uint32_t>(stubLength - offset);
        f.pfcFlags = static_cast<std::uint8_t>((offset == 0 ? PFC_FIRST_FRAG : 0) |
                                               (offset + f.length == stubLength ? PFC_LAST_FRAG : 0));
        // Without a trailer nothing is padded.
        const std::size_t padded =
            room.trailerLength == 0 ? f.length : (f.length + alignment - 1) / alignment * alignment;
        f.fragLength = static_cast<std::uint16_t>(kResponseHeaderLength + padded + room.trailerLength);
        plan.push_back(f);
        offset += f.length;
    } while (offset < stubLength);
    fragments = std::move(plan);
    return PduError::None;
}

}  // namespace kwq::rpcpdu
