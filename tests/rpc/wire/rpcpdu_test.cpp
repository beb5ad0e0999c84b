/*
 * Exercises the connection-oriented RPC PDU codec. It covers the readers for bind, alter-context
 * and request PDUs, the builders for bind_ack, alter_context_resp, fault and response headers, how
 * a result is chosen for each presentation context, and the fragment planner for outgoing stubs.
 * The helpers build client PDUs field by field (header, body, optional pad, sec_trailer and auth
 * value), so a test controls each byte, including the declared byte order. The readers return a
 * PduError and fill a struct with offsets into the caller's buffer, and the tests check those
 * offsets against positions worked out by hand. Malformed and cut inputs go through both readers
 * via readAny.
 */
#include "rpc/wire/rpcpdu.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "testutil/hex.h"

namespace kwq {
namespace {

using namespace rpcpdu;
using Bytes = std::vector<std::uint8_t>;
using testutil::unhex;

// ---- client PDUs ----------------------------------------------------------------

struct Auth {
    // The defaults give a 16-byte auth value at level 5 and no padding. `pad` is used twice: as
    // the number of zero bytes written before the trailer and as the trailer's auth_pad_length.
    // This keeps the two in step.
    std::uint8_t type = 10;  // RPC_C_AUTHN_WINNT
    std::uint8_t level = 5;  // packet integrity
    std::uint8_t pad = 0;
    Bytes value = Bytes(16, 0xAA);
};

// A client's PDU: the common header, `body`, then (with `auth`) pad zero
// bytes, the sec_trailer and the auth value; frag_length and auth_length
// as built, the header's integers in the declared byte order.
Bytes clientPdu(std::uint8_t ptype, std::uint8_t flags, std::uint32_t callId, const Bytes& body,
                const std::optional<Auth>& auth = std::nullopt, bool bigEndian = false) {
    ByteWriter w;
    // Bytes 0 to 3 are version 5, minor 0, the packet type and the flags. Byte 4 declares the data
    // representation: 0x10 for little-endian integers, 0x00 for big-endian.
    const std::uint8_t head[8] = {5, 0, ptype, flags, static_cast<std::uint8_t>(bigEndian ? 0x00 : 0x10), 0, 0, 0};
    w.writeBytes(head, sizeof head);
    const std::uint16_t authLength = auth ? static_cast<std::uint16_t>(auth->value.size()) : 0;
    // The total length is only known once the auth value is written, so a zero goes here now and
    // offset 8 is patched afterwards.
    w.writeU16LE(0);  // frag_length, patched below
    bigEndian ? w.writeU16BE(authLength) : w.writeU16LE(authLength);
    bigEndian ? w.writeU32BE(callId) : w.writeU32LE(callId);
    w.writeBytes(body);
    if (auth) {
        w.writeZeros(auth->pad);
        const std::uint8_t trailer[8] = {auth->type, auth->level, auth->pad, 0, 0, 0, 0, 0};
        w.writeBytes(trailer, sizeof trailer);
        w.writeBytes(auth->value);
    }
    const auto fragLength = static_cast<std::uint16_t>(w.size());
    // patchU16LE always stores the low byte first, so a big-endian length is swapped before
    // storing. For example, 56 (0x0038) becomes 0x3800 and is stored as 00 38, which a big-endian
    // reader takes as 56.
    w.patchU16LE(8, bigEndian ? static_cast<std::uint16_t>(fragLength >> 8 | fragLength << 8) : fragLength);
    return w.take();
}

// One presentation context as bindBody writes it: its p_cont_id, the abstract syntax asked for,
// and the transfer syntaxes in offer order.
struct Ctx {
    std::uint16_t id;
    SyntaxId abstractSyntax;
    std::vector<SyntaxId> transfers;
};

// A syntax takes 20 bytes: the 16 UUID bytes as stored, then the version, little-endian even in a
// big-endian PDU.
void writeSyntax(ByteWriter& w, const SyntaxId& s) {
    w.writeBytes(s.uuid.data(), s.uuid.size());
    w.writeU32LE(s.version);
}

// The bind body from max_xmit_frag on; `count` overrides n_context_elem.
Bytes bindBody(const std::vector<Ctx>& contexts, int count = -1, std::uint16_t maxXmit = 4088,
               std::uint16_t maxRecv = 4088, std::uint32_t assocGroup = 0) {
    ByteWriter w;
    w.writeU16LE(maxXmit);
    w.writeU16LE(maxRecv);
    w.writeU32LE(assocGroup);
    // n_context_elem is a single byte. A negative `count` writes the real number of contexts; any
    // other value lets a malformed-input test claim more or fewer contexts than are written.
    w.writeU8(static_cast<std::uint8_t>(count < 0 ? contexts.size() : count));
    // Three reserved bytes follow, so the context list starts at PDU offset 28: 16 header bytes, 2
    // + 2 + 4 for the sizes and group, then 1 + 3.
    w.writeZeros(3);
    for (const Ctx& c : contexts) {
        w.writeU16LE(c.id);
        // Each context is 4 bytes (id, n_transfer_syn, reserved) plus 20 per syntax, the abstract
        // syntax included. One transfer syntax therefore makes 44 bytes.
        w.writeU8(static_cast<std::uint8_t>(c.transfers.size()));
        w.writeU8(0);
        writeSyntax(w, c.abstractSyntax);
        for (const SyntaxId& t : c.transfers) writeSyntax(w, t);
    }
    return w.take();
}

// Builds the bind-time feature negotiation syntax: kBtfnPrefix copied into the UUID, the feature
// bitmask written over byte 8, and version 1.
SyntaxId btfn(std::uint8_t features) {
    SyntaxId s;
    std::copy(kBtfnPrefix.begin(), kBtfnPrefix.end(), s.uuid.begin());
    s.uuid[8] = features;
    s.version = 1;
    return s;
}

// An interface UUID of sixteen 0x5A bytes at version 1. The tests expect it to be refused as an
// abstract syntax whenever NDR 2.0 is the only transfer offered.
SyntaxId otherInterface() {
    SyntaxId s{{}, 0x00000001};
    s.uuid.fill(0x5A);
    return s;
}

// The major version goes in the low 16 bits and the minor in the high 16, so 1.4 gives 0x00040001
// and 2.3 gives 0x00030002.
SyntaxId tsProxyVersion(std::uint16_t major, std::uint16_t minor) {
    SyntaxId s = kTsProxySyntax;
    s.version = static_cast<std::uint32_t>(major) | (static_cast<std::uint32_t>(minor) << 16);
    return s;
}

// A request body: alloc_hint, p_cont_id, opnum (in the client's order), an
// object UUID when given, the stub.
Bytes requestBody(std::uint32_t allocHint, std::uint16_t opnum, const Bytes& stub, bool bigEndian = false,
                  const std::optional<Uuid>& object = std::nullopt) {
    ByteWriter w;
    bigEndian ? w.writeU32BE(allocHint) : w.writeU32LE(allocHint);
    // p_cont_id is 0, which reads the same in either byte order.
    w.writeU16LE(0);
    bigEndian ? w.writeU16BE(opnum) : w.writeU16LE(opnum);
    // This only writes the UUID. A reader expects it only when the caller also sets the object
    // flag in the header, as the object tests do.
    if (object) w.writeBytes(object->data(), object->size());
    w.writeBytes(stub);
    return w.take();
}

// The bind FreeRDP 2 sends (call 2, pfc 0x17, fragments 4088/4088, group
// 0): TsProxy 1.3 with NDR 2.0 as context 0 and with the bind-time feature
// negotiation syntax (bitmask 0x3) as context 1, then the sec_trailer
// (NTLM, packet integrity, no padding) and a 40-byte NTLM NEGOTIATE.
const char* const kFreeRdpBind =
    "05 00 0b 17 10 00 00 00 a4 00 28 00 02 00 00 00"
    "f8 0f f8 0f 00 00 00 00 02 00 00 00"
    "00 00 01 00 dd 65 e2 44 af 7d cd 42 85 60 3c db 6e 7a 27 29 01 00 03 00"
    "04 5d 88 8a eb 1c c9 11 9f e8 08 00 2b 10 48 60 02 00 00 00"
    "01 00 01 00 dd 65 e2 44 af 7d cd 42 85 60 3c db 6e 7a 27 29 01 00 03 00"
    "2c 1c b7 6c 12 98 40 45 03 00 00 00 00 00 00 00 01 00 00 00"
    "0a 05 00 00 00 00 00 00"
    "4e 54 4c 4d 53 53 50 00 01 00 00 00 97 82 08 e2 00 00 00 00 28 00 00 00"
    "00 00 00 00 28 00 00 00 0a 00 7c 4f 00 00 00 0f";

// Its answer with association group 1: results 0 (NDR 2.0) and 3/3.
const char* const kFreeRdpBindAck =
    "05 00 0c 17 10 00 00 00 54 00 00 00 02 00 00 00"
    "f8 0f f8 0f 01 00 00 00 05 00 33 33 38 38 00 00 02 00 00 00"
    "00 00 00 00 04 5d 88 8a eb 1c c9 11 9f e8 08 00 2b 10 48 60 02 00 00 00"
    "03 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// An alter_context for call 3 with one context (TsProxy over NDR 2.0), no auth trailer, and
// association group 1 passed as bindBody's last argument.
Bytes alterContextPdu() {
    return clientPdu(kPtypeAlterContext, 0x03, 3, bindBody({{0, kTsProxySyntax, {kNdr20Syntax}}}, -1, 4088, 4088, 1));
}

// Request call 5, opnum 4, with a 10-byte stub. Pad 2 makes 12 body bytes before the trailer,
// which sits at 24 + 12 = 36, and the PDU totals 60.
Bytes signedRequest() {
    Auth auth;
    auth.pad = 2;
    return clientPdu(kPtypeRequest, 0x03, 5, requestBody(10, 4, Bytes(10, 0x11)), auth);
}

// ---- answers ------------------------------------------------------------------------

TEST(RpcPduAnswers, FreeRdpBindGetsTheTwoResultsItExpects) {
    const Bytes pdu = unhex(kFreeRdpBind);
    // 164 = 28-byte bind header + two 44-byte contexts + 8-byte trailer + 40-byte token. That puts
    // the trailer at 28 + 88 = 116 and the value at 124.
    ASSERT_EQ(pdu.size(), 164u);
    BindRequest bind;
    ASSERT_EQ(readBind(pdu.data(), pdu.size(), bind), PduError::None);
    EXPECT_EQ(bind.header.callId, 2u);
    EXPECT_EQ(bind.maxXmitFrag, 4088);
    EXPECT_EQ(bind.maxRecvFrag, 4088);
    ASSERT_EQ(bind.contexts.size(), 2u);
    ASSERT_TRUE(bind.auth.has_value());
    EXPECT_EQ(bind.auth->offset, 116u);
    EXPECT_EQ(bind.auth->authType, 10);
    EXPECT_EQ(bind.auth->authLevel, 5);
    EXPECT_EQ(bind.auth->valueOffset, 124u);
    EXPECT_EQ(bind.auth->valueLength, 40);

    // answerBind pairs one result per parsed context with the given association group.
    // writeBindAck then serializes it, and the bytes are compared whole with the captured answer.
    const Bytes ack = writeBindAck(answerBind(bind, 1));
    EXPECT_EQ(testutil::hex(ack), testutil::hex(unhex(kFreeRdpBindAck)));
    // A second connection's bind names its own group, and nothing else changes.
    Bytes second = writeBindAck(answerBind(bind, 2));
    // The group sits at bytes 20 to 23, after the 16-byte header and the two 16-bit fragment
    // sizes.
    EXPECT_EQ(std::vector<std::uint8_t>(second.begin() + 20, second.begin() + 24), unhex("02 00 00 00"));
    // Putting group 1 back must reproduce the first ack byte for byte, which shows the group is
    // the only field that depends on the argument.
    second[20] = 1;
    EXPECT_EQ(second, ack);
}

TEST(RpcPduAnswers, AlterContextForOneContextIsSixtyBytesWithTheGivenGroup) {
    const Bytes pdu = alterContextPdu();
    BindRequest alter;
    ASSERT_EQ(readBind(pdu.data(), pdu.size(), alter), PduError::None);
    EXPECT_EQ(alter.header.ptype, kPtypeAlterContext);
    EXPECT_FALSE(alter.auth.has_value());
    // 60 bytes is the 36 fixed bytes plus one 24-byte result. The group 9 given to answerBind
    // appears at bytes 20 to 23, and call id 3 is carried over from the request.
    EXPECT_EQ(testutil::hex(writeAlterContextResp(answerBind(alter, 9))),
              testutil::hex(unhex("05 00 0f 17 10 00 00 00 3c 00 00 00 03 00 00 00"
                                  "f8 0f f8 0f 09 00 00 00 05 00 33 33 38 38 00 00 01 00 00 00"
                                  "00 00 00 00 04 5d 88 8a eb 1c c9 11 9f e8 08 00 2b 10 48 60 02 00 00 00")));
}

TEST(RpcPduAnswers, FaultAndResponseHeaderBytes) {
    // A fault is 32 bytes. The second call shows the call id at bytes 12 to 15 and the status at
    // 24 to 27, both little-endian whatever their values.
    EXPECT_EQ(writeFault(7, 5), unhex("05 00 03 03 10 00 00 00 20 00 00 00 07 00 00 00"
                                      "04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"));
    EXPECT_EQ(writeFault(0x01020304, 0x800759D8),
              unhex("05 00 03 03 10 00 00 00 20 00 00 00 04 03 02 01 04 00 00 00 00 00 00 00 d8 59 07 80 00 00 00 00"));
    ResponseHeader h;
    h.callId = 6;
    h.pfcFlags = PFC_FIRST_FRAG;
    h.fragLength = 0x0fd0;
    h.authLength = 16;
    h.allocHint = 0x12345;
    h.contextId = 1;
    // A response header is 24 bytes: the common header with frag_length at 8, auth_length at 10
    // and call id at 12, then alloc_hint at 16 and the context id at 20.
    const auto bytes = writeResponseHeader(h);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
              unhex("05 00 02 01 10 00 00 00 d0 0f 10 00 06 00 00 00 45 23 01 00 01 00 00 00"));
}

TEST(RpcPduAnswers, EveryAnswerIsAsLongAsItsFragLength) {
    BindAnswer answer;
    // n takes the values 0, 51, 102, 153, 204 and 255, ending at the most results a one-byte
    // n_results can count.
    for (std::size_t n = 0; n <= 255; n += 51) {
        answer.results.assign(n, ContextResult{});
        for (const Bytes& pdu : {writeBindAck(answer), writeAlterContextResp(answer)}) {
            // 36 fixed bytes plus 24 per result, with byte 32 holding the result count.
            // frag_length must match the real size in both answer kinds.
            ASSERT_EQ(pdu.size(), 36 + 24 * n);
            EXPECT_EQ(pdu[8] | (pdu[9] << 8), static_cast<int>(pdu.size()));
            EXPECT_EQ(pdu[32], n);
        }
    }
    // 256 results do not fit the one-byte count, and the writer throws std::length_error.
    answer.results.assign(256, ContextResult{});
    EXPECT_THROW(writeBindAck(answer), std::length_error);
}

// ---- results per presentation context ---------------------------------------------

TEST(RpcPduResults, BindOfferingNdrNdr64AndBtfnGetsOneResultPerContext) {
    // Three contexts on the same interface, each offering one transfer syntax: NDR 2.0, NDR64 and
    // feature negotiation with bits 0x03.
    const Bytes pdu = clientPdu(kPtypeBind, 0x17, 2,
                                bindBody({{0, kTsProxySyntax, {kNdr20Syntax}},
                                          {1, kTsProxySyntax, {kNdr64Syntax}},
                                          {2, kTsProxySyntax, {btfn(0x03)}}}));
    BindRequest bind;
    ASSERT_EQ(readBind(pdu.data(), pdu.size(), bind), PduError::None);
    const BindAnswer answer = answerBind(bind, 4);
    ASSERT_EQ(answer.results.size(), 3u);
    EXPECT_EQ(answer.results[0], (ContextResult{kAcceptance, kReasonNotSpecified, kNdr20Syntax}));
    EXPECT_EQ(answer.results[1], (ContextResult{kProviderRejection, kProposedTransferSyntaxesNotSupported, {}}));
    EXPECT_EQ(answer.results[2], (ContextResult{kNegotiateAck, 3, {}}));
    const Bytes ack = writeBindAck(answer);
    // 36 + 3 × 24 = 108. Result i begins at 36 + 24i, so the rejection is at 60 and the
    // negotiation answer at 84; the latter's reason field carries the accepted bitmask.
    ASSERT_EQ(ack.size(), 108u);
    EXPECT_EQ(Bytes(ack.begin() + 60, ack.begin() + 64), unhex("02 00 02 00"));
    EXPECT_EQ(Bytes(ack.begin() + 84, ack.begin() + 88), unhex("03 00 03 00"));
}

TEST(RpcPduResults, EachContextIsJudgedOnItsOwn) {
    // The same UUID as NDR 2.0 at version 1, showing that the version is compared as well as the
    // UUID.
    SyntaxId ndr1 = kNdr20Syntax;
    ndr1.version = 1;
    const ContextResult accepted{kAcceptance, kReasonNotSpecified, kNdr20Syntax};
    const ContextResult wrongInterface{kProviderRejection, kAbstractSyntaxNotSupported, {}};
    const ContextResult wrongTransfer{kProviderRejection, kProposedTransferSyntaxesNotSupported, {}};
    // Outcomes under test: NDR 2.0 anywhere in the list is accepted. A TsProxy minor above the one
    // offered, or another major, is refused as abstract syntax. Feature negotiation is
    // acknowledged with the requested bits masked to the known ones (0xFC gives 0), even on
    // another interface.
    struct Case {
        const char* name;
        Ctx context;
        ContextResult expected;
    } cases[] = {
        {"NDR among others", {0, kTsProxySyntax, {kNdr64Syntax, btfn(3), kNdr20Syntax}}, accepted},
        {"older minor version", {0, tsProxyVersion(1, 0), {kNdr20Syntax}}, accepted},
        {"newer minor version", {0, tsProxyVersion(1, 4), {kNdr20Syntax}}, wrongInterface},
        {"other major version", {0, tsProxyVersion(2, 3), {kNdr20Syntax}}, wrongInterface},
        {"other interface with NDR", {0, otherInterface(), {kNdr20Syntax}}, wrongInterface},
        {"NDR version 1", {0, kTsProxySyntax, {ndr1}}, wrongTransfer},
        {"NDR64 alone", {0, kTsProxySyntax, {kNdr64Syntax}}, wrongTransfer},
        {"feature negotiation, one feature", {0, kTsProxySyntax, {btfn(0x01)}}, {kNegotiateAck, 1, {}}},
        {"feature negotiation, unknown features", {0, kTsProxySyntax, {btfn(0xFC)}}, {kNegotiateAck, 0, {}}},
        {"feature negotiation, other interface", {0, otherInterface(), {btfn(0x03)}}, {kNegotiateAck, 3, {}}},
    };
    for (const Case& c : cases) {
        // Each case is written out and parsed, so selectResult sees exactly the context readBind
        // produced.
        const Bytes pdu = clientPdu(kPtypeBind, 0x17, 2, bindBody({c.context}));
        BindRequest bind;
        ASSERT_EQ(readBind(pdu.data(), pdu.size(), bind), PduError::None) << c.name;
        EXPECT_EQ(selectResult(bind.contexts.at(0)), c.expected) << c.name;
    }
}

TEST(RpcPduReading, ContextsAreWalkedByTheirOwnTransferCounts) {
    // The first context's three transfer syntaxes make it 4 + 20 + 60 = 84 bytes, so the second
    // context is found only if each context's own n_transfer_syn is used. The trailer after the
    // list checks that the list ends where the trailer begins.
    const Bytes pdu = clientPdu(kPtypeBind, 0x17, 2,
                                bindBody({{7, otherInterface(), {kNdr64Syntax, btfn(1), kNdr20Syntax}},
                                          {9, kTsProxySyntax, {kNdr20Syntax}}}),
                                Auth{});
    BindRequest bind;
    ASSERT_EQ(readBind(pdu.data(), pdu.size(), bind), PduError::None);
    ASSERT_EQ(bind.contexts.size(), 2u);
    EXPECT_EQ(bind.contexts[0].contextId, 7);
    EXPECT_EQ(bind.contexts[0].abstractSyntax, otherInterface());
    EXPECT_EQ(bind.contexts[0].transferSyntaxes, (std::vector<SyntaxId>{kNdr64Syntax, btfn(1), kNdr20Syntax}));
    EXPECT_EQ(bind.contexts[1].contextId, 9);
    EXPECT_EQ(bind.contexts[1].abstractSyntax, kTsProxySyntax);
    EXPECT_EQ(bind.contexts[1].transferSyntaxes, std::vector<SyntaxId>{kNdr20Syntax});
    const BindAnswer answer = answerBind(bind, 1);
    // With another interface, the feature-negotiation syntax earns negotiate-ack even though NDR
    // 2.0 is also in the list.
    EXPECT_EQ(answer.results[0].result, kNegotiateAck);
    EXPECT_EQ(answer.results[1].result, kAcceptance);
}

// ---- requests --------------------------------------------------------------------

TEST(RpcPduReading, SignedRequest) {
    const Bytes pdu = signedRequest();  // 24 + 10 stub + 2 pad + 8 + 16
    Request r;
    ASSERT_EQ(readRequest(pdu.data(), pdu.size(), r), PduError::None);
    EXPECT_EQ(r.header.callId, 5u);
    EXPECT_EQ(r.header.fragLength, 60);
    EXPECT_EQ(r.allocHint, 10u);
    EXPECT_EQ(r.opnum, 4);
    EXPECT_FALSE(r.object.has_value());
    // The stub begins right after the 24-byte request header. The trailer is at 24 + 10 + 2 = 36
    // and the value 8 bytes later, at 44.
    EXPECT_EQ(r.stubOffset, 24u);
    EXPECT_EQ(r.stubLength, 10u);
    ASSERT_TRUE(r.auth.has_value());
    EXPECT_EQ(r.auth->offset, 36u);
    EXPECT_EQ(r.auth->authPadLength, 2);
    EXPECT_EQ(r.auth->valueOffset, 44u);
    EXPECT_EQ(r.auth->valueLength, 16);
}

// A big-endian client's header integers, alloc_hint and opnum are read in
// its order (frag_length as the framer took it); the sec_trailer's are not.
TEST(RpcPduReading, BigEndianRequestReadsItsHeaderInItsOrder) {
    // 56 = 24-byte header + 8-byte stub + no padding + 8-byte trailer + 16-byte value. Call id,
    // alloc_hint and opnum are written big-endian.
    const Bytes pdu = clientPdu(kPtypeRequest, 0x03, 0x0a0b0c0d, requestBody(0x01020304, 9, Bytes(8, 1), true),
                                Auth{10, 5, 0, Bytes(16, 0xEE)}, true);
    ASSERT_EQ(pdu.size(), 56u);
    // frag_length is read high byte first here, as the big-endian client wrote it.
    EXPECT_EQ(pdu[8] << 8 | pdu[9], 56);
    Request r;
    ASSERT_EQ(readRequest(pdu.data(), pdu.size(), r), PduError::None);
    EXPECT_TRUE(r.header.bigEndian);
    EXPECT_EQ(r.header.fragLength, 56);
    EXPECT_EQ(r.header.authLength, 16);
    EXPECT_EQ(r.header.callId, 0x0a0b0c0du);
    EXPECT_EQ(r.allocHint, 0x01020304u);
    EXPECT_EQ(r.opnum, 9);
    EXPECT_EQ(r.stubLength, 8u);
    ASSERT_TRUE(r.auth.has_value());
    // With no padding the trailer follows the stub directly, at 24 + 8.
    EXPECT_EQ(r.auth->offset, 32u);
    // The same bytes with a little-endian label are another PDU: their
    // frag_length says 0x3800.
    Bytes relabelled = pdu;
    // 0x10 at byte 4 declares little-endian, so the stored 00 38 is read as 0x3800 and no longer
    // equals the 56 bytes given.
    relabelled[4] = 0x10;
    EXPECT_EQ(readRequest(relabelled.data(), relabelled.size(), r), PduError::FragLengthMismatch);
}

TEST(RpcPduReading, ObjectUuidComesBeforeTheStub) {
    Uuid object;
    // Bytes 0xC0 to 0xCF make any reordering of the UUID visible.
    for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(0xC0 + i);
    const Bytes pdu = clientPdu(kPtypeRequest, 0x03 | PFC_OBJECT_UUID, 8,
                                requestBody(4, 2, Bytes{1, 2, 3, 4}, false, object), Auth{});
    Request r;
    ASSERT_EQ(readRequest(pdu.data(), pdu.size(), r), PduError::None);
    ASSERT_TRUE(r.object.has_value());
    EXPECT_EQ(*r.object, object);
    // The stub follows the 16-byte object UUID: 24 + 16 = 40. Its first byte must be the stub's 1.
    EXPECT_EQ(r.stubOffset, 40u);
    EXPECT_EQ(r.stubLength, 4u);
    EXPECT_EQ(pdu[r.stubOffset], 1);
}

// ---- malformed input -----------------------------------------------------------------

Bytes withU16(Bytes pdu, std::size_t offset, std::uint16_t value) {
    // Writes little-endian into a copy, so each case alters its own PDU and leaves the shared
    // source intact.
    pdu[offset] = static_cast<std::uint8_t>(value);
    pdu[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    return pdu;
}

Bytes withByte(Bytes pdu, std::size_t offset, std::uint8_t value) {
    pdu[offset] = value;
    return pdu;
}

// Both readers on the same bytes: a request for PTYPE 0, a bind otherwise.
PduError readAny(const Bytes& pdu) {
    Header h;
    if (readHeader(pdu.data(), pdu.size(), h) == PduError::None && h.ptype == kPtypeRequest) {
        Request r;
        return readRequest(pdu.data(), pdu.size(), r);
    }
    // A header that fails to read also falls through to here, so too-short inputs report what the
    // bind reader says.
    BindRequest b;
    return readBind(pdu.data(), pdu.size(), b);
}

TEST(RpcPduReading, MalformedInputs) {
    const Bytes bind = unhex(kFreeRdpBind);
    const Bytes plainBind = clientPdu(kPtypeBind, 0x17, 2, bindBody({{0, kTsProxySyntax, {kNdr20Syntax}}}));
    const Bytes request = signedRequest();
    // auth_length 164 − 28 − 7 = 129 puts the trailer at 164 − 129 − 8 = 27, one byte inside the
    // 28-byte bind header. 60 − 24 − 7 = 29 puts the request's trailer at 23, inside its 24-byte
    // header. Pad 13 exceeds the 12 body bytes before the request trailer, and pad 89 the 88
    // context bytes of the bind.
    Request r;
    // Offsets in the captured bind: 8 is frag_length, 10 auth_length, 24 n_context_elem, and 30
    // the first context's n_transfer_syn. 74 is the second context's count, since contexts start
    // at 28 and the first is 44 bytes. 116 is the trailer, so 118 is auth_pad_length. In the
    // signed request the trailer is at 36, so 38 is its pad length.
    struct Case {
        const char* name;
        Bytes pdu;
        PduError expected;
    } cases[] = {
        {"n_context_elem beyond the data", withByte(bind, 24, 3), PduError::ContextListTruncated},
        {"n_context_elem 255", withByte(bind, 24, 255), PduError::ContextListTruncated},
        {"n_context_elem 0", withByte(bind, 24, 0), PduError::NoContext},
        {"n_transfer_syn 0", withByte(bind, 30, 0), PduError::NoTransferSyntax},
        {"n_transfer_syn of the last context reaches into the trailer", withByte(bind, 74, 2),
         PduError::ContextListTruncated},
        {"n_transfer_syn without auth reaches beyond the PDU", withByte(plainBind, 30, 2),
         PduError::ContextListTruncated},
        {"contexts overlap the auth padding", withByte(bind, 118, 8), PduError::ContextListTruncated},
        {"auth_length larger than the PDU", withU16(bind, 10, 200), PduError::AuthLengthTooLarge},
        {"auth_length reaching into the bind header", withU16(bind, 10, 164 - 28 - 7), PduError::AuthLengthTooLarge},
        {"auth_length reaching into the request header", withU16(request, 10, 60 - 24 - 7),
         PduError::AuthLengthTooLarge},
        {"auth_pad_length beyond the stub", withByte(request, 38, 13), PduError::PadBeyondBody},
        {"auth_pad_length beyond the bind body", withByte(bind, 118, 89), PduError::PadBeyondBody},
        {"frag_length larger than received", withU16(bind, 8, 165), PduError::FragLengthMismatch},
        {"frag_length smaller than received", withU16(request, 8, 59), PduError::FragLengthMismatch},
        {"frag_length 0", withU16(request, 8, 0), PduError::FragLengthMismatch},
        {"request of 20 bytes", clientPdu(kPtypeRequest, 3, 1, Bytes(4, 0)), PduError::TooShort},
        {"request with object flag and no room for it", clientPdu(kPtypeRequest, 0x83, 1, Bytes(14, 0)),
         PduError::TooShort},
        {"bind of 24 bytes", clientPdu(kPtypeBind, 3, 1, Bytes(8, 0)), PduError::TooShort},
        {"header cut", Bytes(bind.begin(), bind.begin() + 15), PduError::TooShort},
        {"auth3 is neither", clientPdu(kPtypeAuth3, 3, 1, Bytes(16, 0)), PduError::WrongType},
        {"RTS is neither", clientPdu(20, 3, 0, Bytes(8, 0)), PduError::WrongType},
    };
    // The short cases are 20 bytes against the 24-byte request header, 30 against the 40 an object
    // UUID needs, 24 against the 28-byte bind header, and 15 against the 16-byte common header.
    // Errors are compared through errorText.
    for (const Case& c : cases) EXPECT_EQ(errorText(readAny(c.pdu)), errorText(c.expected)) << c.name;
    // readAny always sends a bind to readBind, so calling readRequest directly checks that it
    // refuses a bind as the wrong type.
    EXPECT_EQ(readRequest(bind.data(), bind.size(), r), PduError::WrongType);
}

TEST(RpcPduReading, EveryErrorHasItsOwnText) {
    std::vector<std::string> texts;
    // The loop assumes the PduError values from None through StubTooLong are consecutive, with
    // StubTooLong the last one.
    for (int e = static_cast<int>(PduError::None); e <= static_cast<int>(PduError::StubTooLong); ++e)
        texts.push_back(errorText(static_cast<PduError>(e)));
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]);
}

// Every prefix of a valid PDU fails (its frag_length names more); with its
// frag_length made to match the cut, it either decodes to something that
// lies inside the cut or fails with an error. Each cut is a copy of exactly
// its length, so that the sanitizer sees any read beyond it.
void expectEveryCutHandled(const Bytes& pdu) {
    const PduError whole = readAny(pdu);
    ASSERT_EQ(whole, PduError::None);
    for (std::size_t length = 0; length < pdu.size(); ++length) {
        Bytes cut(pdu.begin(), pdu.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_NE(readAny(cut), PduError::None) << length;
        // A cut shorter than the common header has no complete frag_length to patch, so it is only
        // checked to fail.
        if (length < kCommonHeaderLength) continue;
        // Once frag_length matches the cut, a reader can no longer fail on the length alone. It
        // must then detect the cut elsewhere or decode only what lies inside it.
        cut = withU16(cut, 8, static_cast<std::uint16_t>(length));
        Request r;
        BindRequest b;
        if (readRequest(cut.data(), cut.size(), r) == PduError::None) {
            EXPECT_LE(r.stubOffset + r.stubLength, length);
            if (r.auth) {
                // A decoded auth value must run exactly to the end of the cut.
                EXPECT_EQ(r.auth->valueOffset + r.auth->valueLength, length);
            }
        }
        if (readBind(cut.data(), cut.size(), b) == PduError::None) {
            std::size_t contextBytes = 0;
            // Each context is 24 bytes (id, count, reserved, abstract syntax) plus 20 per transfer
            // syntax.
            for (const auto& c : b.contexts) contextBytes += 24 + 20 * c.transferSyntaxes.size();
            // The contexts must end by the trailer when one was found, and otherwise by the end of
            // the cut.
            EXPECT_LE(kBindHeaderLength + contextBytes, b.auth ? b.auth->offset : length) << length;
        }
    }
}

TEST(RpcPduReading, EveryCutOfAValidPduIsHandled) {
    Uuid object{};
    object[0] = 1;
    // The cases are the captured bind, an alter_context, the signed request, a request with an
    // object UUID and auth, and a big-endian request without auth.
    const Bytes pdus[] = {
        unhex(kFreeRdpBind),
        alterContextPdu(),
        signedRequest(),
        clientPdu(kPtypeRequest, 0x83, 8, requestBody(4, 2, Bytes{1, 2, 3, 4}, false, object), Auth{}),
        clientPdu(kPtypeRequest, 0x03, 8, requestBody(4, 2, Bytes{1, 2, 3, 4}, true), std::nullopt, true),
    };
    for (const Bytes& pdu : pdus) expectEveryCutHandled(pdu);
}

// ---- fragments -----------------------------------------------------------------------

const FragmentRoom kNtlmRoom{8 + 16, 16};

// kNtlmRoom reserves 24 bytes per fragment for an 8-byte trailer and a 16-byte signature, and pads
// the stub to a multiple of 16.
TEST(RpcPduFragments, ExamplePlans) {
    std::vector<Fragment> plan;
    // A 20-byte stub with an NTLM signature: 12 padding bytes, trailer at 56, 80 bytes.
    ASSERT_EQ(planFragments(20, 4088, kNtlmRoom, plan), PduError::None);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].pfcFlags, PFC_FIRST_FRAG | PFC_LAST_FRAG);
    EXPECT_EQ(plan[0].allocHint, 20u);
    // The 20-byte stub is padded to 32, so the trailer starts at 24 + 32 = 56 and the fragment
    // ends at 56 + 24 = 80.
    EXPECT_EQ(plan[0].fragLength, 80);

    // FreeRDP's 4088: 4032 stub bytes a fragment.
    ASSERT_EQ(planFragments(10000, 4088, kNtlmRoom, plan), PduError::None);
    ASSERT_EQ(plan.size(), 3u);
    // 4088 − 24 header − 24 reserved = 4040, rounded down to a multiple of 16 gives 4032. 10000 =
    // 4032 + 4032 + 1936. alloc_hint is what remains from each offset, and 1936 needs no padding,
    // so the last fragment is 24 + 1936 + 24 = 1984.
    const Fragment expected[] = {{0, 4032, PFC_FIRST_FRAG, 10000, 4080},
                                 {4032, 4032, 0, 5968, 4080},
                                 {8064, 1936, PFC_LAST_FRAG, 1936, 1984}};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].offset, expected[i].offset) << i;
        EXPECT_EQ(plan[i].length, expected[i].length) << i;
        EXPECT_EQ(plan[i].pfcFlags, expected[i].pfcFlags) << i;
        EXPECT_EQ(plan[i].allocHint, expected[i].allocHint) << i;
        EXPECT_EQ(plan[i].fragLength, expected[i].fragLength) << i;
    }

    // An empty stub is one empty fragment.
    ASSERT_EQ(planFragments(0, 4088, FragmentRoom{}, plan), PduError::None);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].length, 0u);
    EXPECT_EQ(plan[0].pfcFlags, PFC_FIRST_FRAG | PFC_LAST_FRAG);
    EXPECT_EQ(plan[0].fragLength, 24);
}

TEST(RpcPduFragments, RefusedPlansLeaveTheOutputAlone) {
    // The entry placed in the vector beforehand shows that refused calls neither clear nor fill
    // it.
    std::vector<Fragment> plan{Fragment{}};
    // 63 leaves 15 stub bytes, less than one 16-byte padding unit. A fragment size of 0 leaves no
    // room at all.
    EXPECT_EQ(planFragments(100, 24 + 24 + 15, kNtlmRoom, plan), PduError::FragmentTooSmall);
    EXPECT_EQ(planFragments(100, 0, FragmentRoom{}, plan), PduError::FragmentTooSmall);
    // 2^32 stub bytes cannot be carried in the 32-bit alloc_hint.
    EXPECT_EQ(planFragments(std::size_t{1} << 32, 4088, kNtlmRoom, plan), PduError::StubTooLong);
    // Reservations so large that adding them to the header overflows are refused as too small.
    EXPECT_EQ(planFragments(100, 4088, FragmentRoom{~std::size_t{0}, 16}, plan), PduError::FragmentTooSmall);
    EXPECT_EQ(planFragments(100, 4088, FragmentRoom{24, std::size_t{1} << 63}, plan), PduError::FragmentTooSmall);
    EXPECT_EQ(plan.size(), 1u);
    // 64 leaves exactly 16 stub bytes per fragment, so 100 bytes need 7 fragments, the last one
    // holding 4.
    EXPECT_EQ(planFragments(100, 24 + 24 + 16, kNtlmRoom, plan), PduError::None);
    EXPECT_EQ(plan.size(), 7u);
}

TEST(RpcPduFragments, PlansCoverTheStubWithinTheFragmentSize) {
    // The rooms are: none, the NTLM one, and a 48-byte reservation with 4-byte padding.
    const FragmentRoom rooms[] = {FragmentRoom{}, kNtlmRoom, FragmentRoom{8 + 40, 4}};
    for (const FragmentRoom& room : rooms) {
        // With the NTLM room, 80 leaves 32 stub bytes per fragment. 65535 is the largest
        // frag_length the header can hold.
        for (std::uint16_t maxFrag : {std::uint16_t{80}, std::uint16_t{1432}, std::uint16_t{4087},
                                      std::uint16_t{4088}, std::uint16_t{65535}}) {
            for (std::size_t stub : {std::size_t{1}, std::size_t{7}, std::size_t{4032}, std::size_t{4033},
                                     std::size_t{70000}}) {
                std::vector<Fragment> plan;
                ASSERT_EQ(planFragments(stub, maxFrag, room, plan), PduError::None);
                std::size_t next = 0;
                for (std::size_t i = 0; i < plan.size(); ++i) {
                    const Fragment& f = plan[i];
                    const bool last = i + 1 == plan.size();
                    EXPECT_EQ(f.offset, next);
                    // alloc_hint is the stub remaining from this fragment's offset, down to the
                    // last fragment's own length.
                    EXPECT_EQ(f.allocHint, stub - f.offset);
                    EXPECT_EQ((f.pfcFlags & PFC_FIRST_FRAG) != 0, i == 0);
                    EXPECT_EQ((f.pfcFlags & PFC_LAST_FRAG) != 0, last);
                    EXPECT_LE(f.fragLength, maxFrag);
                    EXPECT_GT(f.length, 0u);
                    if (!last) {
                        // Every fragment but the last holds a multiple of 8 and of the padding
                        // unit, so padding appears only in the last fragment.
                        EXPECT_EQ(f.length % 8, 0u);
                        EXPECT_EQ(f.length % room.padAlignment, 0u);
                    }
                    next += f.length;
                }
                EXPECT_EQ(next, stub) << stub << " in " << maxFrag;
            }
        }
    }
}

}  // namespace
}  // namespace kwq
