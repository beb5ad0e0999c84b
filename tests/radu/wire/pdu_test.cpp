// Locating a request's stub from what was received, and the PDUs of the
// receive pipe.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "radu/wire/pdu.h"

namespace kwq::tsproxy {
namespace {

using namespace fixtures;
using testutil::hex;

// A request PDU with the given header fields around `stub`, `pad` bytes of
// auth padding and a 16-byte verifier (none when authLength is 0).
Bytes request(const Bytes& stub, std::uint8_t pad, std::uint16_t authLength = 16, std::uint8_t ptype = 0,
              std::uint8_t flags = 3, std::uint8_t drep0 = 0x10) {
    // Builds the 16-byte common header, then alloc_hint, p_cont_id and opnum. frag_length is 24
    // plus the stub, the padding and the trailer; with the 20-byte handle, no padding and
    // authLength 16, that is 24 + 20 + 0 + 24 = 68.
    ByteWriter w;
    w.writeU8(5);
    w.writeU8(0);
    w.writeU8(ptype);
    w.writeU8(flags);
    // The high nibble of drep[0] selects the integer byte order, so 0x10 is little-endian and 0x00
    // is big-endian.
    w.writeU8(drep0);
    w.writeZeros(3);
    // The 8-byte sec_trailer plus the verifier; with no auth_length there is neither.
    const std::size_t trailer = authLength ? 8 + authLength : 0;
    // The header's integers in the declared byte order.
    const bool littleEndian = (drep0 & 0xF0) != 0;
    const auto fragLength = static_cast<std::uint16_t>(24 + stub.size() + pad + trailer);
    littleEndian ? w.writeU16LE(fragLength) : w.writeU16BE(fragLength);
    littleEndian ? w.writeU16LE(authLength) : w.writeU16BE(authLength);
    // 0x01020304 reads differently in each byte order, so the tests can see that the parser
    // followed the declared order.
    littleEndian ? w.writeU32LE(0x01020304) : w.writeU32BE(0x01020304);
    if (littleEndian) {
        w.writeU32LE(static_cast<std::uint32_t>(stub.size()));
        w.writeU16LE(0);
        w.writeU16LE(1);
    } else {
        w.writeU32BE(static_cast<std::uint32_t>(stub.size()));
        // p_cont_id is zero, so its byte order makes no difference.
        w.writeU16LE(0);
        w.writeU16BE(1);
    }
    w.writeBytes(stub);
    w.writeZeros(pad);
    // The sec_trailer carries auth_type 0x0a, auth_level 5 and auth_pad_length set to pad, then
    // zero reserved bytes and a zero context id. An all-zero verifier follows.
    if (authLength) {
        w.writeBytes(unhex("0a05"));
        w.writeU8(pad);
        w.writeZeros(5);
        w.writeZeros(authLength);
    }
    return w.take();
}

// The copy holds exactly the received bytes, so AddressSanitizer reports any read beyond them.
WireStatus parse(const Bytes& pdu, RequestPdu& out) {
    const Bytes copy(pdu.begin(), pdu.end());  // exactly the received bytes
    return parseRequestPdu(copy.data(), copy.size(), out);
}

TEST(TsProxyPdu, StubLiesBetweenTheHeaderAndTheAuthPadding) {
    const Bytes createTunnel = unhex(kCreateTunnel);
    const Bytes stub(createTunnel.begin(), createTunnel.begin() + kCreateTunnelPacketEnd);
    // 24 + 48 stub bytes + 4 padding + 8 trailer + 16 verifier = 100. The stub must exclude the
    // padding, and allocHint echoes the stub size, 48.
    const Bytes pdu = request(stub, 4);
    ASSERT_EQ(pdu.size(), 100u);
    RequestPdu out;
    ASSERT_TRUE(parseRequestPdu(pdu.data(), pdu.size(), out));
    EXPECT_EQ(out.stub, pdu.data() + 24);
    EXPECT_EQ(out.stubLength, 48u);
    EXPECT_EQ(out.opnum, 1);
    EXPECT_EQ(out.callId, 0x01020304u);
    EXPECT_EQ(out.allocHint, 48u);
    EXPECT_TRUE(out.littleEndian);
}

TEST(TsProxyPdu, WithoutSecurityTrailerTheStubRunsToTheEnd) {
    // Without a trailer, stubLength is frag_length minus the 24-byte header: 44 − 24 = 20.
    const Bytes pdu = request(unhex(kHandle), 0, 0);
    RequestPdu out;
    ASSERT_TRUE(parse(pdu, out));
    EXPECT_EQ(out.stubLength, 20u);
}

// The common header's integers, the opnum and the alloc hint follow the
// data representation.
TEST(TsProxyPdu, BigEndianRepresentation) {
    // drep[0] 0x00 declares big-endian, so opnum 1, allocHint 20 and callId must still read back
    // as written.
    const Bytes pdu = request(unhex(kHandle), 0, 16, 0, 3, 0x00);
    RequestPdu out;
    ASSERT_TRUE(parse(pdu, out));
    EXPECT_FALSE(out.littleEndian);
    EXPECT_EQ(out.opnum, 1);
    EXPECT_EQ(out.allocHint, 20u);
    EXPECT_EQ(out.callId, 0x01020304u);
}

TEST(TsProxyPdu, MalformedFramingFails) {
    const Bytes stub = unhex(kHandle);
    Bytes longerFrag = request(stub, 0);
    // Byte 8 is the low byte of the little-endian frag_length, so 68 becomes 69 while 68 bytes are
    // received.
    longerFrag[8] += 1;
    Bytes hugeAuth = request(stub, 0);
    hugeAuth[10] = 37;  // 37 + 8 exceeds the 44 bytes behind the header
    Bytes bigPad = request(stub, 0);
    // 24 + 20 + 2 is the auth_pad_length byte inside the sec_trailer.
    bigPad[24 + 20 + 2] = 21;  // more padding than the 20 stub bytes
    const struct {
        const char* what;
        Bytes pdu;
        const char* error;
    } cases[] = {
        {"frag_length one more than received", longerFrag, "frag_length 69 differs from the 68 bytes received"},
        {"auth_length beyond the PDU", hugeAuth, "auth_length 37 and the security trailer exceed the 44 bytes"},
        {"auth padding beyond the stub", bigPad, "auth_pad_length 21 exceeds the 20 stub bytes"},
        {"a response PDU", request(stub, 0, 16, 2), "PDU type 2 is not a request"},
        {"an object UUID", request(stub, 0, 16, 0, 0x83), "object UUID"},
    };
    for (const auto& c : cases) {
        RequestPdu out;
        const WireStatus status = parse(c.pdu, out);
        EXPECT_FALSE(status) << c.what;
        EXPECT_NE(status.error().find(c.error), std::string::npos) << c.what << ": " << status.error();
    }
    const Bytes pdu = request(stub, 0);
    // Every cut from 0 to 67 bytes must fail; only the full 68 bytes parse.
    for (std::size_t n = 0; n < pdu.size(); ++n) {
        RequestPdu out;
        EXPECT_FALSE(parse(Bytes(pdu.begin(), pdu.begin() + static_cast<std::ptrdiff_t>(n)), out)) << n;
    }
}

// A request joined from fragments that is longer than 16 bits can measure
// carries frag_length 0; a shorter one must carry its length.
TEST(TsProxyPdu, AJoinedRequestBeyond64KiBCarriesFragLength0) {
    // The 70024-byte length cannot fit 16 bits, and zeroing it gives the frag_length 0 the parser
    // accepts for that size. The 1024-byte request fits, so its 0 is rejected.
    Bytes joined = request(Bytes(70000, 0x5A), 0, 0);
    joined[8] = joined[9] = 0;
    RequestPdu out;
    ASSERT_TRUE(parse(joined, out));
    EXPECT_EQ(out.stubLength, 70000u);
    EXPECT_EQ(out.allocHint, 70000u);
    Bytes shorter = request(Bytes(1000, 0x5A), 0, 0);
    shorter[8] = shorter[9] = 0;
    EXPECT_FALSE(parse(shorter, out));
}

TEST(TsProxyPdu, PipeDataHeader) {
    std::uint8_t buffer[24 + 4000];
    // In the expected header, ptype 2 is a response and flag 01 marks the first fragment.
    // frag_length 0x0fb8 = 4024 = 24 + 4000, callId is 6 and alloc_hint 0x0fa0 = 4000. Only the
    // first 24 bytes of the buffer are written.
    ASSERT_TRUE(writePipeDataHeader(buffer, sizeof buffer, 6, true, 4000));
    EXPECT_EQ(hex(buffer, 24), "05000201" "10000000" "b80f0000" "06000000" "a00f0000" "00000000");
    // Without the first-fragment flag, flags are 00, frag_length is 0x19 = 25 and alloc_hint is 1.
    ASSERT_TRUE(writePipeDataHeader(buffer, 24, 6, false, 1));
    EXPECT_EQ(hex(buffer, 24), "05000200" "10000000" "19000000" "06000000" "01000000" "00000000");

    // The largest payload is kMaxPduLength minus the 24-byte header; one more byte fails, and the
    // reason must name 65512. A buffer shorter than 24 bytes fails as well.
    EXPECT_TRUE(writePipeDataHeader(buffer, 24, 6, false, kMaxPduLength - 24));
    const WireStatus tooLong = writePipeDataHeader(buffer, 24, 6, false, kMaxPduLength - 23);
    EXPECT_FALSE(tooLong);
    EXPECT_NE(tooLong.error().find("65512"), std::string::npos) << tooLong.error();
    EXPECT_FALSE(writePipeDataHeader(buffer, 23, 6, false, 1));
}

TEST(TsProxyPdu, FinalPipePdu) {
    Bytes pdu;
    // The final PDU has flags 02 (last fragment), frag_length 0x1c = 28 and alloc_hint 4, and its
    // 4-byte stub 0xca040000 is 1226 in little-endian order. Its vector must keep room for
    // kSecurityTrailerRoom more bytes beyond its size.
    buildFinalPipePdu(pdu, 6, 1226);
    EXPECT_EQ(hex(pdu), "05000202" "10000000" "1c000000" "06000000" "04000000" "00000000" "ca040000");
    EXPECT_GE(pdu.capacity(), pdu.size() + kSecurityTrailerRoom);
}

}  // namespace
}  // namespace kwq::tsproxy
