// Connection-oriented RPC PDUs (C706 chapter 12, as profiled by MS-RPCE
// 2.2.2 and 2.2.6) as the gateway reads and writes them: the common header
// with the sec_trailer's place, requests, bind and alter_context and the
// answers to them, faults, the response header and the split of an answer
// into fragments. Pure code over byte spans: no I/O, no logging. A reader
// answers with a PduError (errorText gives a short text to log) and fills
// its result only on success.
//
// Byte order: the gateway writes every integer little-endian with the data
// representation 0x10 0x00 0x00 0x00. Of what a client sends, the common
// header (frag_length, auth_length, call_id) and a request's alloc_hint and
// opnum follow the client's data representation (a first drep byte whose
// high four bits are zero means big-endian), so that a PDU is read as long
// as it was framed (connection/wire/pduframer.h); the sec_trailer and every
// bind and alter_context field are read little-endian whatever it says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kwq {
class ByteWriter;
}

namespace kwq::rpcpdu {

// Packet types (C706 12.6.4.1, MS-RPCE 2.2.2.1).
constexpr std::uint8_t kPtypeRequest = 0;
constexpr std::uint8_t kPtypeResponse = 2;
constexpr std::uint8_t kPtypeFault = 3;
constexpr std::uint8_t kPtypeBind = 11;
constexpr std::uint8_t kPtypeBindAck = 12;
constexpr std::uint8_t kPtypeAlterContext = 14;
constexpr std::uint8_t kPtypeAlterContextResp = 15;
constexpr std::uint8_t kPtypeAuth3 = 16;

// pfc_flags (C706 12.6.3.1, MS-RPCE 2.2.2.3).
constexpr std::uint8_t PFC_FIRST_FRAG = 0x01;
constexpr std::uint8_t PFC_LAST_FRAG = 0x02;
constexpr std::uint8_t PFC_SUPPORT_HEADER_SIGN = 0x04;  // bind, bind_ack, alter_context(_resp)
constexpr std::uint8_t PFC_CONC_MPX = 0x10;
constexpr std::uint8_t PFC_OBJECT_UUID = 0x80;  // request: a 16-byte object UUID precedes the stub

constexpr std::size_t kCommonHeaderLength = 16;
constexpr std::size_t kRequestHeaderLength = 24;   // common header, alloc_hint, p_cont_id, opnum
constexpr std::size_t kResponseHeaderLength = 24;  // common header, alloc_hint, p_cont_id, cancel_count, reserved
constexpr std::size_t kBindHeaderLength = 28;      // common header up to the first presentation context
constexpr std::size_t kSecTrailerLength = 8;
constexpr std::size_t kFaultLength = 32;

// A UUID in its wire layout (the first three fields little-endian).
using Uuid = std::array<std::uint8_t, 16>;

// An abstract or transfer syntax (p_syntax_id_t). For an interface the
// version holds the major version in its low and the minor version in its
// high 16 bits.
struct SyntaxId {
    Uuid uuid{};
    std::uint32_t version = 0;
    bool operator==(const SyntaxId& other) const { return uuid == other.uuid && version == other.version; }
    bool operator!=(const SyntaxId& other) const { return !(*this == other); }
};

// TsProxy of MS-TSGU: 44e265dd-7daf-42cd-8560-3cdb6e7a2729 version 1.3.
inline constexpr SyntaxId kTsProxySyntax{
    {0xdd, 0x65, 0xe2, 0x44, 0xaf, 0x7d, 0xcd, 0x42, 0x85, 0x60, 0x3c, 0xdb, 0x6e, 0x7a, 0x27, 0x29}, 0x00030001};
// NDR 2.0: 8a885d04-1ceb-11c9-9fe8-08002b104860 version 2.
inline constexpr SyntaxId kNdr20Syntax{
    {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}, 2};
// NDR64 (MS-RPCE 2.2.5): 71710533-beba-4937-8319-b5dbef9ccc36 version 1.
inline constexpr SyntaxId kNdr64Syntax{
    {0x33, 0x05, 0x71, 0x71, 0xba, 0xbe, 0x37, 0x49, 0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}, 1};
// Bind-time feature negotiation (MS-RPCE 3.3.1.5.3): 6cb71c2c-9812-4540
// followed by the feature bitmask in the last eight bytes.
inline constexpr std::array<std::uint8_t, 8> kBtfnPrefix{0x2c, 0x1c, 0xb7, 0x6c, 0x12, 0x98, 0x40, 0x45};
// The features this gateway agrees to: security context multiplexing and
// keep connection on orphan.
constexpr std::uint16_t kBtfnSecurityContextMultiplexing = 0x0001;
constexpr std::uint16_t kBtfnKeepConnectionOnOrphan = 0x0002;
constexpr std::uint16_t kBtfnSupported = kBtfnSecurityContextMultiplexing | kBtfnKeepConnectionOnOrphan;

// Whether a transfer syntax is the bind-time feature negotiation syntax
// (its first eight bytes; the rest is the bitmask).
bool isBtfnSyntax(const SyntaxId& syntax);
// The feature bitmask a bind-time feature negotiation syntax offers.
std::uint16_t btfnFeatures(const SyntaxId& syntax);

// ---- errors --------------------------------------------------------------------------

enum class PduError : std::uint8_t {
    None,
    TooShort,              // fewer bytes than the PDU's fixed part
    FragLengthMismatch,    // frag_length is not the number of bytes received
    WrongType,             // PTYPE is not one the reader takes
    AuthLengthTooLarge,    // sec_trailer and auth value do not fit behind the fixed part
    PadBeyondBody,         // auth_pad_length reaches into the fixed part
    NoContext,             // bind or alter_context with n_context_elem 0
    ContextListTruncated,  // the presentation contexts run beyond the body
    NoTransferSyntax,      // a presentation context with n_transfer_syn 0
    FragmentTooSmall,      // the receive fragment size leaves no room for stub bytes
    StubTooLong,           // a stub whose length alloc_hint cannot carry
};
// A short text for the log.
const char* errorText(PduError error);

// ---- reading -----------------------------------------------------------------------

// The 16-byte common header. Its integers are in the byte order the data
// representation declares; `bigEndian` tells what the client's drep says.
struct Header {
    std::uint8_t ptype = 0;
    std::uint8_t pfcFlags = 0;
    bool bigEndian = false;
    std::uint16_t fragLength = 0;
    std::uint16_t authLength = 0;
    std::uint32_t callId = 0;
};
// TooShort for fewer than 16 bytes; frag_length is not compared here.
[[nodiscard]] PduError readHeader(const std::uint8_t* pdu, std::size_t length, Header& header);

// The 8-byte sec_trailer and the auth value behind it, which ends the PDU.
struct AuthTrailer {
    std::size_t offset = 0;  // of the sec_trailer: frag_length - auth_length - 8
    std::uint8_t authType = 0;
    std::uint8_t authLevel = 0;
    std::uint8_t authPadLength = 0;
    std::uint8_t authReserved = 0;
    std::uint32_t authContextId = 0;
    std::size_t valueOffset = 0;  // offset + 8
    std::uint16_t valueLength = 0;  // auth_length
};

// A whole PDU split into its fixed part, its body and its auth trailer.
struct Frame {
    Header header;
    std::size_t bodyOffset = 0;  // end of the fixed part
    std::size_t bodyLength = 0;  // up to the auth padding, or to the end without a trailer
    std::optional<AuthTrailer> auth;  // none when auth_length is 0
};
// Checks a PDU of `length` bytes received whose fixed part is `fixedLength`
// bytes (16 for most, 24 for a request without object UUID, 28 for a
// bind): frag_length equals `length`, the fixed part is there, the
// sec_trailer and auth_length bytes fit behind it, and auth_pad_length
// stays inside the body.
[[nodiscard]] PduError readFrame(const std::uint8_t* pdu, std::size_t length, std::size_t fixedLength, Frame& frame);

// A request PDU (PTYPE 0).
struct Request {
    Header header;
    std::uint32_t allocHint = 0;  // in the client's byte order
    std::uint16_t contextId = 0;  // little-endian, like the bind's p_cont_id
    std::uint16_t opnum = 0;      // in the client's byte order
    std::optional<Uuid> object;   // with PFC_OBJECT_UUID
    std::size_t stubOffset = 0;   // 24, or 40 behind an object UUID
    std::size_t stubLength = 0;   // without the auth padding
    std::optional<AuthTrailer> auth;
};
[[nodiscard]] PduError readRequest(const std::uint8_t* pdu, std::size_t length, Request& request);

// One presentation context of a bind or alter_context (p_cont_elem_t),
// with every transfer syntax it offers.
struct PresentationContext {
    std::uint16_t contextId = 0;
    SyntaxId abstractSyntax;
    std::vector<SyntaxId> transferSyntaxes;
};

// A bind (PTYPE 11) or alter_context (PTYPE 14); header.ptype tells which.
struct BindRequest {
    Header header;
    std::uint16_t maxXmitFrag = 0;
    std::uint16_t maxRecvFrag = 0;
    std::uint32_t assocGroupId = 0;
    std::vector<PresentationContext> contexts;  // at least one
    std::optional<AuthTrailer> auth;
};
// The context list is walked with each context's own n_transfer_syn and
// must lie inside the body; n_context_elem is checked against the bytes
// there before anything is taken.
[[nodiscard]] PduError readBind(const std::uint8_t* pdu, std::size_t length, BindRequest& bind);

// ---- writing -----------------------------------------------------------------------

// The 16-byte common header as the gateway writes it (version 5.0, data
// representation 0x10 0x00 0x00 0x00, all little-endian); RTS PDUs share it.
void writeCommonHeader(ByteWriter& w, std::uint8_t ptype, std::uint8_t pfcFlags, std::uint16_t fragLength,
                       std::uint16_t authLength, std::uint32_t callId);

// ---- answers to bind and alter_context ----------------------------------------------

// p_cont_def_result_t and p_provider_reason_t (C706 12.6.3.1, MS-RPCE 2.2.2.4).
enum ContextResultCode : std::uint16_t {
    kAcceptance = 0,
    kUserRejection = 1,
    kProviderRejection = 2,
    kNegotiateAck = 3,
};
enum ProviderReason : std::uint16_t {
    kReasonNotSpecified = 0,
    kAbstractSyntaxNotSupported = 1,
    kProposedTransferSyntaxesNotSupported = 2,
    kLocalLimitExceeded = 3,
};

struct ContextResult {
    std::uint16_t result = kAcceptance;
    std::uint16_t reason = kReasonNotSpecified;  // the feature bitmask for kNegotiateAck
    SyntaxId transferSyntax;                     // all zero unless accepted
    bool operator==(const ContextResult& o) const {
        return result == o.result && reason == o.reason && transferSyntax == o.transferSyntax;
    }
};
// The gateway's answer to one presentation context.
ContextResult selectResult(const PresentationContext& context);

// Everything a bind_ack or alter_context_resp carries besides the constants.
struct BindAnswer {
    std::uint32_t callId = 0;
    std::uint16_t maxXmitFrag = 0;  // the request's, echoed
    std::uint16_t maxRecvFrag = 0;  // the request's, echoed
    std::uint32_t assocGroupId = 0;
    std::vector<ContextResult> results;  // one per context, in the request's order (at most 255)
};
// The answer to `bind`: its call id and fragment sizes, the given
// association group (the connection's own), one result per context.
BindAnswer answerBind(const BindRequest& bind, std::uint32_t assocGroupId);

// 36 + 24 x n bytes, before any auth trailer: pfc_flags 0x17, secondary
// address "3388", the results. Raise std::length_error for more than 255
// results.
std::vector<std::uint8_t> writeBindAck(const BindAnswer& answer);
std::vector<std::uint8_t> writeAlterContextResp(const BindAnswer& answer);

// ---- faults and responses ------------------------------------------------------------

// The 32-byte fault PDU (alloc_hint 4, context 0, first and last fragment).
std::vector<std::uint8_t> writeFault(std::uint32_t callId, std::uint32_t status);

struct ResponseHeader {
    std::uint32_t callId = 0;
    std::uint8_t pfcFlags = PFC_FIRST_FRAG | PFC_LAST_FRAG;
    std::uint16_t fragLength = 0;
    std::uint16_t authLength = 0;  // set by the security step that appends the trailer
    std::uint32_t allocHint = 0;
    std::uint16_t contextId = 0;
};
// The 24 bytes in front of a response stub.
std::array<std::uint8_t, kResponseHeaderLength> writeResponseHeader(const ResponseHeader& header);

// ---- fragments -------------------------------------------------------------------

// One response fragment of a stub (MS-RPCE 3.3.1.5.2 and C706 12.6.4.10).
struct Fragment {
    std::size_t offset = 0;  // of its stub bytes in the whole stub
    std::size_t length = 0;  // stub bytes it carries
    std::uint8_t pfcFlags = 0;  // PFC_FIRST_FRAG on the first, PFC_LAST_FRAG on the last
    std::uint32_t allocHint = 0;  // stub bytes from this fragment on
    std::uint16_t fragLength = 0;  // header, stub, auth padding and trailer
};
// The room each fragment needs behind its stub for packet security.
struct FragmentRoom {
    std::size_t trailerLength = 0;  // sec_trailer + auth value (8 + 16 for an NTLM signature); 0 without
    std::size_t padAlignment = 1;   // the stub is padded to this multiple before the trailer (a power of two)
};
// Splits a stub of `stubLength` bytes into fragments of at most
// `maxFragLength` bytes each (the client's max_recv_frag). Every fragment
// but the last carries a multiple of 8 bytes (and of the pad alignment), so
// that it needs no padding. A stub of 0 bytes is one empty fragment.
// (FreeRDP 3 refuses a fragment as long as its max_recv_frag: a caller that
// serves it passes one byte less.)
[[nodiscard]] PduError planFragments(std::size_t stubLength, std::uint16_t maxFragLength, const FragmentRoom& room,
                                     std::vector<Fragment>& fragments);

}  // namespace kwq::rpcpdu
