/*
 * Reads the stub of a send-data request big-endian with ByteReader and locates each buffer as a
 * span inside the stub, without copying. checkCounts judges the counts before any buffer is
 * located. Counts that fail still decode successfully, leaving `counts` for the caller to refuse
 * the message.
 */
#include "radu/wire/sendtoserver.h"

#include <string>

namespace kwq::tsproxy {
namespace {

SendCounts checkCounts(const SendToServerRequest& m, const std::array<std::uint32_t, kMaxSendBuffers>& lengths) {
    if (m.totalDataBytes == 0 || m.numBuffers == 0 || m.numBuffers > kMaxSendBuffers) return SendCounts::Inconsistent;
    std::uint64_t needed = 0;
    // Each buffer costs its length plus 4. For lengths 10 and 6, needed is 24, so totalDataBytes
    // 24 passes and 23 is Inconsistent.
    for (std::uint32_t i = 0; i < m.numBuffers; ++i) needed += std::uint64_t{lengths[i]} + 4;
    if (needed > m.totalDataBytes) return SendCounts::Inconsistent;
    for (std::uint32_t i = 0; i < m.numBuffers; ++i) {
        if (lengths[i] == 0) return SendCounts::ZeroLength;
    }
    return SendCounts::Consistent;
}

WireStatus truncated(const RequestPdu& pdu, const char* what) {
    return WireStatus::failure(std::string("SendToServer request: the stub of ") + std::to_string(pdu.stubLength) +
                               " bytes ends before " + what);
}

}  // namespace

WireStatus decodeSendToServer(const RequestPdu& pdu, SendToServerRequest& out) {
    ByteReader r(pdu.stub, pdu.stubLength);
    if (!(r.readBytes(out.channelContext.data(), out.channelContext.size()) && r.readU32BE(out.totalDataBytes) &&
          r.readU32BE(out.numBuffers)))
        return truncated(pdu, "its buffer count");
    // Clears spans left by an earlier decode into the same `out`.
    out.buffers = {};
    std::array<std::uint32_t, kMaxSendBuffers> lengths{};
    // An out-of-range count reads no lengths, so checkCounts reports it as Inconsistent instead of
    // the decode failing as truncated.
    if (out.numBuffers >= 1 && out.numBuffers <= kMaxSendBuffers) {
        for (std::uint32_t i = 0; i < out.numBuffers; ++i) {
            if (!r.readU32BE(lengths[i])) return truncated(pdu, "its buffer lengths");
        }
    }
    out.counts = checkCounts(out, lengths);
    if (out.counts != SendCounts::Consistent) return {};
    for (std::uint32_t i = 0; i < out.numBuffers; ++i) {
        out.buffers[i].length = lengths[i];
        if (!r.readSpan(out.buffers[i].data, lengths[i])) return truncated(pdu, "the end of its buffers");
    }
    return {};
}

}  // namespace kwq::tsproxy
