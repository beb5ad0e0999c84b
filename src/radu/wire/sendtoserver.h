// The stub of TsProxySendToServer (MS-TSGU, the generic send-data
// message): the channel context handle, then totalDataBytes, numBuffers and
// one length per buffer, all big-endian whatever the PDU's data
// representation, then the buffers one after the other.
#pragma once

#include <array>
#include <cstdint>

#include "radu/wire/ndr.h"
#include "radu/wire/pdu.h"
#include "radu/wire/tsgpacket.h"

namespace kwq::tsproxy {

constexpr std::uint32_t kMaxSendBuffers = 3;

// How the counts of a send-data message hold together; the operation
// refuses the message unless they are Consistent.
enum class SendCounts {
    Consistent,
    // totalDataBytes is 0, numBuffers is not 1 to 3, or the buffer lengths
    // plus 4 per buffer exceed totalDataBytes.
    Inconsistent,
    // A buffer length is 0.
    ZeroLength,
};

struct SendBuffer {
    const std::uint8_t* data = nullptr;  // inside the request PDU
    std::uint32_t length = 0;
};

struct SendToServerRequest {
    ContextHandle channelContext{};
    std::uint32_t totalDataBytes = 0;
    std::uint32_t numBuffers = 0;
    SendCounts counts = SendCounts::Inconsistent;
    // The first numBuffers entries, located only when counts is Consistent.
    std::array<SendBuffer, kMaxSendBuffers> buffers{};
};

// Reads the message. Fails when the stub ends before the lengths it
// announces or before the end of the last buffer; lengths are summed in 64
// bits, so no value can wrap.
WireStatus decodeSendToServer(const RequestPdu& pdu, SendToServerRequest& out);

}  // namespace kwq::tsproxy
