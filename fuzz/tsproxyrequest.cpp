// The TsProxy requests a client sends: the decoders of every operation and
// the SendToServer layout, over a stub or over a whole request PDU. The
// first input byte chooses: bits 0-2 the operation (1, 2, 3, 4, 6, 7, 8,
// 9), bit 3 big-endian integers, bit 4 the rest is a whole PDU (whose own
// opnum and representation then count). A packet that decodes must encode,
// read back and encode to the same bytes, and make an answer PDU.
#include <array>

#include "fuzzutil.h"
#include "radu/wire/operations.h"
#include "radu/wire/sendtoserver.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kwq::fuzz::Input input(data, size);
    const std::uint8_t choice = input.byte();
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
