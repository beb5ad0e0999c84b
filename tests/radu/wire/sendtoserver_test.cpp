// The send-data message of TsProxySendToServer: big-endian counts, the
// buffers located inside the request, counts that cannot wrap.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "radu/wire/sendtoserver.h"

namespace kwq::tsproxy {
namespace {

using namespace fixtures;

// Builds a SendToServer stub: the handle, then big-endian totalDataBytes, numBuffers and each
// length, then dataBytes bytes counting up from 0. The counts and the data are set independently,
// so inconsistent messages can be built.
Bytes message(std::uint32_t total, std::uint32_t numBuffers, const std::vector<std::uint32_t>& lengths,
              std::size_t dataBytes) {
    ByteWriter w;
    w.writeBytes(unhex(kHandle));
    w.writeU32BE(total);
    w.writeU32BE(numBuffers);
    for (std::uint32_t length : lengths) w.writeU32BE(length);
    for (std::size_t i = 0; i < dataBytes; ++i) w.writeU8(static_cast<std::uint8_t>(i));
    return w.take();
}

TEST(TsProxySendToServer, FreeRdpMessageLocatesItsBufferInThePdu) {
    const Bytes pdu = requestPdu(9, 7, unhex(kSendToServer));
    RequestPdu request;
    ASSERT_TRUE(parseRequestPdu(pdu.data(), pdu.size(), request));
    // 37 bytes = 20 handle + 4 total + 4 numBuffers + 4 length + 5 data.
    EXPECT_EQ(request.stubLength, 37u);
    SendToServerRequest decoded;
    const WireStatus status = decodeSendToServer(request, decoded);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(decoded.channelContext, kTunnelContextHandle);
    EXPECT_EQ(decoded.totalDataBytes, 9u);
    EXPECT_EQ(decoded.numBuffers, 1u);
    EXPECT_EQ(decoded.counts, SendCounts::Consistent);
    // The buffer points into the received PDU rather than a copy: 24 bytes of PDU header plus 32
    // stub bytes before the data.
    EXPECT_EQ(decoded.buffers[0].data, pdu.data() + 24 + 32);
    ASSERT_EQ(decoded.buffers[0].length, 5u);
    EXPECT_EQ(std::memcmp(decoded.buffers[0].data, "hello", 5), 0);
}

// A consistent total is the sum of the lengths plus four bytes per length field: 10 + 5 + 2×4 =
// 23, so 22 is inconsistent. With lengths 10 and 0 the total is also wrong (18), but the result
// names the zero length.
TEST(TsProxySendToServer, CountsAreCheckedAsTheOperationRefusesThem) {
    const std::uint32_t kMax = 0xFFFFFFFF;
    const struct {
        const char* what;
        Bytes stub;
        SendCounts counts;
    } cases[] = {
        {"10 + 5 bytes in 23", message(23, 2, {10, 5}, 15), SendCounts::Consistent},
        {"10 + 5 bytes in 22", message(22, 2, {10, 5}, 15), SendCounts::Inconsistent},
        {"a second buffer of 0 bytes", message(23, 2, {10, 0}, 10), SendCounts::ZeroLength},
        {"4 buffers", message(100, 4, {1, 1, 1, 1}, 4), SendCounts::Inconsistent},
        {"no buffers", message(100, 0, {}, 0), SendCounts::Inconsistent},
        {"totalDataBytes 0", message(0, 1, {1}, 1), SendCounts::Inconsistent},
        // In 32 bits the sum would wrap to 6 and pass.
        {"lengths that wrap 32 bits", message(kMax, 2, {kMax, kMax}, 0), SendCounts::Inconsistent},
        {"three buffers", message(18, 3, {1, 2, 3}, 6), SendCounts::Consistent},
    };
    // Every case decodes successfully; the verdict lies only in decoded.counts.
    for (const auto& c : cases) {
        Stub stub(c.stub);
        SendToServerRequest decoded;
        const WireStatus status = decodeSendToServer(stub.pdu, decoded);
        ASSERT_TRUE(status) << c.what << ": " << status.error();
        EXPECT_EQ(decoded.counts, c.counts) << c.what;
    }

    Stub three(message(18, 3, {1, 2, 3}, 6));
    SendToServerRequest decoded;
    ASSERT_TRUE(decodeSendToServer(three.pdu, decoded));
    // The data starts at 40 = 20 handle + 4 + 4 + 3 lengths × 4.
    const std::uint8_t* data = three.bytes.data() + 40;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(decoded.buffers[i].data, data) << i;
        EXPECT_EQ(decoded.buffers[i].length, i + 1) << i;
        // The buffers follow one another without gaps: lengths 1, 2 and 3 start at 40, 41 and 43.
        data += i + 1;
    }
}

// Buffers must lie inside the received stub; a message cut anywhere before
// the end of its last buffer fails.
TEST(TsProxySendToServer, BuffersBeyondTheStubFail) {
    // One length of 100 with only 5 data bytes gives a 37-byte stub. Although totalDataBytes is
    // wrong as well, the error reported is the buffer running past the stub.
    Stub beyond(message(0xFFFFFFFF, 1, {100}, 5));
    SendToServerRequest decoded;
    const WireStatus status = decodeSendToServer(beyond.pdu, decoded);
    EXPECT_FALSE(status);
    EXPECT_EQ(status.error(), "SendToServer request: the stub of 37 bytes ends before the end of its buffers");

    const Bytes full = unhex(kSendToServer);
    // Every proper prefix of FreeRDP's stub, from empty to one byte short, must fail to decode.
    for (std::size_t n = 0; n < full.size(); ++n) {
        Stub cut(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_FALSE(decodeSendToServer(cut.pdu, decoded)) << n;
    }
}

}  // namespace
}  // namespace kwq::tsproxy
