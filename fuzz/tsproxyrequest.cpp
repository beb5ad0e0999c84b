// The TsProxy requests a client sends: the decoders of every operation and
// the SendToServer layout, over a stub or over a whole request PDU. The
// first input byte chooses: bits 0-2 the operation (1, 2, 3, 4, 6, 7, 8,
// 9), bit 3 big-endian integers, bit 4 the rest is a whole PDU (whose own
// opnum and representation then count), bit 5 the rest is a sequence of
// request fragments (each behind its length in two bytes, little-endian)
// of one or more calls joined as the engine joins them, and every whole or
// joined request is decoded. A packet that decodes must encode, read back and encode to the
// same bytes, and make an answer PDU.
#include <array>
#include <map>

#include "fuzzutil.h"
#include "radu/wire/operations.h"
#include "radu/wire/sendtoserver.h"
#include "rpc/wire/requestassembly.h"
#include "rpc/wire/rpcpdu.h"

namespace tsproxy = kwq::tsproxy;
using tsproxy::Opnum;

namespace {

constexpr std::array<Opnum, 8> kOpnums = {Opnum::CreateTunnel,  Opnum::AuthorizeTunnel, Opnum::MakeTunnelCall,
                                          Opnum::CreateChannel, Opnum::CloseChannel,    Opnum::CloseTunnel,
                                          Opnum::SetupReceivePipe, Opnum::SendToServer};

template <typename T, typename Read, typename Write>
void checkFixedPoint(const T& value, Read read, Write write) {
    tsproxy::NdrWriter first;
    write(first, value);
    FUZZ_CHECK(first.ok());
    const kwq::fuzz::Bytes encoded = first.bytes();
    tsproxy::NdrReader r(encoded.data(), encoded.size());
    T again;
    read(r, again);
    FUZZ_CHECK(r.ok());
    tsproxy::NdrWriter second;
    write(second, again);
    FUZZ_CHECK(second.ok() && second.bytes() == encoded);
}

void checkPacket(const tsproxy::TsgPacket& packet, std::uint32_t callId) {
    checkFixedPoint(packet, tsproxy::readPacket, tsproxy::writePacket);
    kwq::fuzz::Bytes pdu;
    FUZZ_CHECK(tsproxy::buildPacketAnswer(pdu, callId, &packet, 0));
    kwq::ByteReader r(pdu);
    std::uint16_t fragLength = 0;
    std::uint32_t allocHint = 0;
    FUZZ_CHECK(r.seek(8) && r.readU16LE(fragLength) && r.seek(16) && r.readU32LE(allocHint));
    FUZZ_CHECK(allocHint == pdu.size() - tsproxy::kPduHeaderLength);
    FUZZ_CHECK(fragLength == (pdu.size() <= tsproxy::kMaxPduLength ? pdu.size() : 0));
}

void checkSendToServer(const tsproxy::RequestPdu& request) {
    tsproxy::SendToServerRequest m;
    if (!tsproxy::decodeSendToServer(request, m)) return;
    if (m.counts != tsproxy::SendCounts::Consistent) return;
    FUZZ_CHECK(m.numBuffers >= 1 && m.numBuffers <= tsproxy::kMaxSendBuffers);
    std::uint64_t total = 0;
    const std::uint8_t* end = request.stub + request.stubLength;
    for (std::uint32_t i = 0; i < m.numBuffers; ++i) {
        const auto& buffer = m.buffers[i];
        FUZZ_CHECK(buffer.length != 0);
        FUZZ_CHECK(buffer.data >= request.stub + 28 && buffer.data <= end &&
                   buffer.length <= static_cast<std::size_t>(end - buffer.data));
        total += buffer.length + 4u;
    }
    FUZZ_CHECK(total <= m.totalDataBytes);
}

void decode(const tsproxy::RequestPdu& request) {
    tsproxy::WireStatus status;
    switch (static_cast<Opnum>(request.opnum)) {
    case Opnum::CreateTunnel: {
        tsproxy::CreateTunnelRequest out;
        if ((status = tsproxy::decodeCreateTunnel(request, out))) checkPacket(out.packet, request.callId);
        break;
    }
    case Opnum::AuthorizeTunnel: {
        tsproxy::AuthorizeTunnelRequest out;
        if ((status = tsproxy::decodeAuthorizeTunnel(request, out))) checkPacket(out.packet, request.callId);
        break;
    }
    case Opnum::MakeTunnelCall: {
        tsproxy::MakeTunnelCallRequest out;
        if ((status = tsproxy::decodeMakeTunnelCall(request, out))) checkPacket(out.packet, request.callId);
        break;
    }
    case Opnum::CreateChannel: {
        tsproxy::CreateChannelRequest out;
        if ((status = tsproxy::decodeCreateChannel(request, out))) {
            FUZZ_CHECK(out.endpoint.resourceName.size() <= tsproxy::kMaxResourceNames);
            FUZZ_CHECK(out.endpoint.alternateResourceNames.size() <= tsproxy::kMaxAlternateResourceNames);
            checkFixedPoint(out.endpoint, tsproxy::readEndpointInfo, tsproxy::writeEndpointInfo);
        }
        break;
    }
    case Opnum::SendToServer:
        checkSendToServer(request);
        return;
    default: {
        tsproxy::ContextHandle handle{};
        status = tsproxy::decodeContextHandle(request, handle);
        FUZZ_CHECK(status.ok() == (request.stubLength >= handle.size()));
        break;
    }
    }
    FUZZ_CHECK(status.ok() || !status.error().empty());
}

// A whole request PDU as the dispatcher gets it.
void decodePdu(const std::uint8_t* pdu, std::size_t length) {
    tsproxy::RequestPdu request;
    if (!tsproxy::parseRequestPdu(pdu, length, request)) return;
    FUZZ_CHECK(request.stub == pdu + tsproxy::kPduHeaderLength);
    FUZZ_CHECK(request.stubLength <= length - tsproxy::kPduHeaderLength);
    decode(request);
}

// Fragments joined with small bounds (so that they are reached), the
// calls' fragments interleaved as the input chooses: a joined request is
// its first fragment's header (an object UUID of the first fragment kept,
// whatever the last one carries) and the stubs of every fragment of its
// call taken, within the bound on all open calls together (their
// fragments as received), and reads as one request; the buffers of the
// open calls never reserve more stub than the bound, whatever alloc_hint
// says; a whole request goes on at once unless its call id is open; a
// refused fragment leaves nothing open.
constexpr std::size_t kFuzzBound = 3000;
constexpr std::size_t kFuzzCalls = 3;

void joinFragments(kwq::fuzz::Input& input) {
    namespace rpcpdu = kwq::rpcpdu;
    using Step = rpcpdu::RequestAssembly::Step;
    struct OpenCall {
        std::size_t headerLength = 0;  // of the first fragment
        std::uint16_t opnum = 0;
        std::size_t stubs = 0;
        std::size_t received = 0;
    };
    rpcpdu::RequestAssembly assembly(kFuzzBound, kFuzzCalls);
    std::map<std::uint32_t, OpenCall> open;
    const auto openReceived = [&] {
        std::size_t n = 0;
        for (const auto& [id, call] : open) n += call.received;
        return n;
    };
    while (input.size() > 0) {
        const kwq::fuzz::Bytes fragment = input.take(input.u16() % 8192);
        rpcpdu::Request read;
        const bool readable = rpcpdu::readRequest(fragment.data(), fragment.size(), read) == rpcpdu::PduError::None;
        rpcpdu::Header header;
        const bool headed = rpcpdu::readHeader(fragment.data(), fragment.size(), header) == rpcpdu::PduError::None;
        const bool first = (header.pfcFlags & rpcpdu::PFC_FIRST_FRAG) != 0;
        const bool last = (header.pfcFlags & rpcpdu::PFC_LAST_FRAG) != 0;
        const bool wasOpen = headed && open.count(header.callId) != 0;
        switch (assembly.add(fragment.data(), fragment.size())) {
        case Step::Whole:
            FUZZ_CHECK(headed && first && last && !wasOpen);
            decodePdu(fragment.data(), fragment.size());
            break;
        case Step::Pending: {
            FUZZ_CHECK(readable && !last && first != wasOpen);
            OpenCall& call = open[header.callId];
            if (first) {
                call.headerLength = read.stubOffset;
                call.opnum = read.opnum;
            }
            FUZZ_CHECK(read.opnum == call.opnum);
            call.stubs += read.stubLength;
            call.received += fragment.size();
            FUZZ_CHECK(openReceived() <= kFuzzBound && open.size() <= kFuzzCalls);
            break;
        }
        case Step::Joined: {
            // A first fragment that is also the last is a whole request.
            FUZZ_CHECK(readable && last && !first && wasOpen);
            const OpenCall call = open[header.callId];
            open.erase(header.callId);
            const std::size_t stubs = call.stubs + read.stubLength;
            const auto& joined = assembly.joined();
            FUZZ_CHECK(openReceived() + call.received + fragment.size() <= kFuzzBound);
            FUZZ_CHECK(joined.size() == call.headerLength + stubs);
            FUZZ_CHECK(assembly.joinedLength() == call.received + fragment.size());
            rpcpdu::Request whole;
            FUZZ_CHECK(rpcpdu::readRequest(joined.data(), joined.size(), whole) == rpcpdu::PduError::None);
            FUZZ_CHECK(whole.stubOffset == call.headerLength && whole.header.callId == header.callId);
            FUZZ_CHECK(whole.stubLength == stubs && whole.allocHint == stubs && whole.opnum == call.opnum);
            decodePdu(joined.data(), joined.size());
            break;
        }
        case Step::Refused:
            FUZZ_CHECK(!assembly.open() && assembly.refusal() != rpcpdu::RequestAssembly::Refusal::None);
            open.clear();
            break;
        }
        FUZZ_CHECK(assembly.openCalls() == open.size());
        std::size_t kept = 0;
        for (const auto& [id, call] : open) kept += call.received;
        FUZZ_CHECK(assembly.keptLength() == kept);
        std::size_t headers = 0;
        for (const auto& [id, call] : open) headers += call.headerLength;
        FUZZ_CHECK(assembly.capacity() <= headers + kFuzzBound);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kwq::fuzz::Input input(data, size);
    const std::uint8_t choice = input.byte();
    if (choice & 0x20) {
        joinFragments(input);
        return 0;
    }
    // A copy of exactly the rest, so that reading past it is caught.
    const kwq::fuzz::Bytes bytes = input.rest();

    tsproxy::RequestPdu request;
    if (choice & 0x10) {
        if (!tsproxy::parseRequestPdu(bytes.data(), bytes.size(), request)) return 0;
        FUZZ_CHECK(request.stub == bytes.data() + tsproxy::kPduHeaderLength);
        FUZZ_CHECK(request.stubLength <= bytes.size() - tsproxy::kPduHeaderLength);
    } else {
        request.opnum = static_cast<std::uint16_t>(kOpnums[choice & 7]);
        request.littleEndian = (choice & 0x08) == 0;
        request.stub = bytes.data();
        request.stubLength = bytes.size();
    }
    decode(request);
    return 0;
}
