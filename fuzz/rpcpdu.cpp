// The connection-oriented RPC PDUs a client sends on its IN channel
// (request, bind, alter_context, and whatever else shares their header),
// the answers built from what was read, the framing of the same bytes as a
// stream of PDUs (which must agree with the header reader), and the
// fragment planner driven by the same bytes taken as its parameters.
#include <algorithm>

#include "connection/wire/pduframer.h"
#include "fuzzutil.h"
#include "rpc/wire/rpcpdu.h"

namespace pdu = kwq::rpcpdu;

namespace {

volatile unsigned sink;

// Reads every stub byte, so that the sanitizer sees a stub that is not
// inside the input.
void touch(const std::uint8_t* data, std::size_t offset, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += data[offset + i];
    sink = sum;
}

void checkTrailer(const pdu::AuthTrailer& auth, std::size_t bodyEnd, std::size_t size) {
    FUZZ_CHECK(auth.valueOffset == auth.offset + pdu::kSecTrailerLength);
    FUZZ_CHECK(auth.valueOffset + auth.valueLength == size);
    FUZZ_CHECK(bodyEnd + auth.authPadLength == auth.offset);
}

void checkRequest(const std::uint8_t* data, std::size_t size) {
    pdu::Request r;
    if (pdu::readRequest(data, size, r) != pdu::PduError::None) return;
    FUZZ_CHECK(r.header.ptype == pdu::kPtypeRequest && r.header.fragLength == size);
    FUZZ_CHECK(r.stubOffset == (r.object ? 40u : 24u));
    FUZZ_CHECK(r.stubOffset + r.stubLength <= size);
    touch(data, r.stubOffset, r.stubLength);
    if (r.auth) checkTrailer(*r.auth, r.stubOffset + r.stubLength, size);
    else FUZZ_CHECK(r.stubOffset + r.stubLength == size);
}

// An answer is as long as its frag_length says and carries one result per
// context.
void checkAnswer(const std::vector<std::uint8_t>& answer, const pdu::BindAnswer& a, std::uint8_t ptype) {
    FUZZ_CHECK(answer.size() == 36 + 24 * a.results.size());
    FUZZ_CHECK(answer[2] == ptype && (answer[8] | (answer[9] << 8)) == static_cast<int>(answer.size()));
    FUZZ_CHECK(answer[32] == a.results.size());
}

void checkBind(const std::uint8_t* data, std::size_t size) {
    pdu::BindRequest b;
    if (pdu::readBind(data, size, b) != pdu::PduError::None) return;
    FUZZ_CHECK(b.header.fragLength == size && !b.contexts.empty() && b.contexts.size() <= 255);
    std::size_t contextBytes = 0;
    for (const auto& c : b.contexts) {
        FUZZ_CHECK(!c.transferSyntaxes.empty());
        contextBytes += 24 + 20 * c.transferSyntaxes.size();
    }
    FUZZ_CHECK(pdu::kBindHeaderLength + contextBytes <= (b.auth ? b.auth->offset : size));
    if (b.auth) FUZZ_CHECK(b.auth->valueOffset + b.auth->valueLength == size);

    // Only NDR 2.0 is ever accepted; every other result has a zero syntax.
    const pdu::BindAnswer a = pdu::answerBind(b, 1);
    FUZZ_CHECK(a.results.size() == b.contexts.size() && a.callId == b.header.callId);
    for (const auto& result : a.results) {
        if (result.result == pdu::kAcceptance) FUZZ_CHECK(result.transferSyntax == pdu::kNdr20Syntax);
        else FUZZ_CHECK(result.transferSyntax == pdu::SyntaxId{});
    }
    checkAnswer(pdu::writeBindAck(a), a, pdu::kPtypeBindAck);
    checkAnswer(pdu::writeAlterContextResp(a), a, pdu::kPtypeAlterContextResp);
}

struct FramerTarget : kwq::PduTarget {
    kwq::fuzz::Bytes buffer;
    std::uint8_t* reserve(std::uint16_t fragLength) override {
        buffer.assign(fragLength, 0);
        return buffer.data();
    }
};

// The bytes as a stream of PDUs, fed in pieces whose sizes the first byte
// picks: every PDU framed whole is its frag_length long as the header
// reader reads it, and is the bytes of the stream.
void checkFraming(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t piece = std::size_t{data[0]} % 64 + 1;
    kwq::PduFramer framer;
    FramerTarget target;
    std::size_t at = 1, start = 1;
    while (at < size) {
        const auto r = framer.feed(data + at, std::min(piece, size - at), target);
        FUZZ_CHECK(r.consumed > 0 || r.status != kwq::PduFramer::Status::NeedMore);
        at += r.consumed;
        switch (r.status) {
            case kwq::PduFramer::Status::NeedMore: continue;
            case kwq::PduFramer::Status::Complete: {
                pdu::Header header;
                FUZZ_CHECK(pdu::readHeader(target.buffer.data(), target.buffer.size(), header) == pdu::PduError::None);
                FUZZ_CHECK(header.fragLength == target.buffer.size() && at - start == target.buffer.size());
                FUZZ_CHECK(std::equal(target.buffer.begin(), target.buffer.end(), data + start));
                break;
            }
            case kwq::PduFramer::Status::BadLength:
                FUZZ_CHECK(at - start == kwq::kPduHeaderLength && framer.fragLength() < kwq::kPduHeaderLength);
                break;
            case kwq::PduFramer::Status::BadRepresentation:
                FUZZ_CHECK(at - start == kwq::kPduHeaderLength && (data[start + 4] >> 4) > 1);
                break;
        }
        start = at;
    }
}

// The first bytes as a planner's parameters: the stub length, the fragment
// size and the room for packet security.
void checkPlan(const std::uint8_t* data, std::size_t size) {
    kwq::fuzz::Input in(data, size);
    const std::size_t stubLength = in.u16();
    const std::uint16_t maxFrag = in.u16();
    pdu::FragmentRoom room;
    room.trailerLength = in.byte();
    room.padAlignment = std::size_t{1} << (in.byte() % 6);
    std::vector<pdu::Fragment> plan;
    if (pdu::planFragments(stubLength, maxFrag, room, plan) != pdu::PduError::None) return;
    std::size_t next = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& f = plan[i];
        const bool last = i + 1 == plan.size();
        FUZZ_CHECK(f.offset == next && f.allocHint == stubLength - next && f.fragLength <= maxFrag);
        FUZZ_CHECK(((f.pfcFlags & pdu::PFC_FIRST_FRAG) != 0) == (i == 0));
        FUZZ_CHECK(((f.pfcFlags & pdu::PFC_LAST_FRAG) != 0) == last);
        FUZZ_CHECK(last || (f.length > 0 && f.length % 8 == 0 && f.length % room.padAlignment == 0));
        next += f.length;
    }
    FUZZ_CHECK(next == stubLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that reading past it is caught.
    const kwq::fuzz::Bytes copy(data, data + size);
    const std::uint8_t* p = copy.data();

    pdu::Header header;
    FUZZ_CHECK((pdu::readHeader(p, size, header) == pdu::PduError::None) == (size >= pdu::kCommonHeaderLength));
    for (std::size_t fixed : {pdu::kCommonHeaderLength, std::size_t{20}, pdu::kRequestHeaderLength}) {
        pdu::Frame frame;
        if (pdu::readFrame(p, size, fixed, frame) != pdu::PduError::None) continue;
        FUZZ_CHECK(frame.bodyOffset == fixed && fixed + frame.bodyLength <= size);
        if (frame.auth) checkTrailer(*frame.auth, fixed + frame.bodyLength, size);
    }
    checkRequest(p, size);
    checkBind(p, size);
    checkFraming(p, size);
    checkPlan(p, size);
    return 0;
}
