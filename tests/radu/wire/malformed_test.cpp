// Malformed requests fail with their reason and read nothing outside the
// stub: each row is a valid request with one field changed; every request
// cut short at any byte fails.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "radu/wire/operations.h"

namespace kwq::tsproxy {
namespace {

using namespace fixtures;
using Decode = std::function<WireStatus(const RequestPdu&)>;

// Each wrapper gives one decoder the Decode signature: it decodes into a local that is thrown
// away, so a row or a request keeps only the status.
WireStatus createTunnel(const RequestPdu& pdu) {
    CreateTunnelRequest out;
    return decodeCreateTunnel(pdu, out);
}
WireStatus authorizeTunnel(const RequestPdu& pdu) {
    AuthorizeTunnelRequest out;
    return decodeAuthorizeTunnel(pdu, out);
}
WireStatus makeTunnelCall(const RequestPdu& pdu) {
    MakeTunnelCallRequest out;
    return decodeMakeTunnelCall(pdu, out);
}
WireStatus createChannel(const RequestPdu& pdu) {
    CreateChannelRequest out;
    return decodeCreateChannel(pdu, out);
}
// Decodes only the 20-byte handle at the front of the stub; the truncation test expects success at
// exactly 20 bytes, and the last row expects a 19-byte stub to fail.
WireStatus contextHandle(const RequestPdu& pdu) {
    ContextHandle out{};
    return decodeContextHandle(pdu, out);
}

// The stub with the bytes at each offset replaced.
Bytes patched(const std::string& stub, std::initializer_list<std::pair<std::size_t, std::string>> changes) {
    // Changes are copied onto the unhexed stub in list order, so a later change overwrites an
    // earlier one where they overlap; the stub's length never changes.
    Bytes out = unhex(stub);
    for (const auto& [offset, bytes] : changes) {
        const Bytes change = unhex(bytes);
        // A change that reaches past the end throws instead of growing the stub, so a wrong offset
        // in a row stops the test rather than building a different request; for example, 4 bytes
        // at offset 72 of the 74-byte kCreateChannel would throw.
        if (offset + change.size() > out.size()) throw std::out_of_range("patch beyond the stub");
        std::copy(change.begin(), change.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return out;
}

// Shorthand for a single change.
Bytes patched(const std::string& stub, std::size_t offset, const std::string& bytes) {
    return patched(stub, {{offset, bytes}});
}

// One malformed stub, the decoder it is handed to, and a piece of the reason its failure must
// contain.
struct Row {
    const char* what;
    Decode decode;
    Bytes stub;
    const char* error;  // a part of the expected reason
};

// Offsets in the fixtures: CreateTunnel 0 packetId, 4 discriminant, 8 arm
// pointer, 16 tsgCaps pointer, 20 numCapabilities, 32 MaxCount, 36 type, 40
// discriminant. AuthorizeTunnel (behind the 20-byte handle) 36 machineName
// pointer, 40 nameLength, 48 dataLen, 52 MaxCount, 56 Offset, 60
// ActualCount, 84 the last unit, 88 the data's MaxCount. CreateChannel 20
// resourceName pointer, 24 numResourceNames, 28 alternate pointer, 32
// numAlternateResourceNames, 40 the array's MaxCount, 44 the name pointer,
// 48 MaxCount, 52 Offset, 56 ActualCount. MakeTunnelCall 24 packetId.
// AUTH 32 cookieLen, 56 the cookie's MaxCount. REAUTH 24 initial packetId,
// 32 its pointer.
std::vector<Row> rows() {
    // Where a field is checked against a partner, the rows change both of them together so that
    // only the intended check fails. Packet ids change along with their union discriminant. The
    // alternate-name pointer is made non-null along with its count. Both cookieLen and MaxCount
    // become 60000 so the fit check is the one that fails. AUTH, REAUTH and message packets are
    // TSG_PACKET arms, so they go to the CreateTunnel decoder. The 19-byte handle drops the last
    // two hex digits, which is one byte.
    return {
        {"51 resource names", createChannel, patched(kCreateChannel, 24, "33000000"),
         "numResourceNames: 51 is outside its range 0..50"},
        {"4 alternate names", createChannel, patched(kCreateChannel, {{28, "04000200"}, {32, "0400"}}),
         "numAlternateResourceNames: 4 is outside its range 0..3"},
        {"33 capabilities", createTunnel, patched(kCreateTunnel, 20, "21000000"),
         "numCapabilities: 33 is outside its range 0..32"},
        {"nameLength 514", authorizeTunnel, patched(kAuthorizeTunnel, 40, "02020000"),
         "nameLength: 514 is outside its range 0..513"},
        {"dataLen 8001", authorizeTunnel, patched(kAuthorizeTunnel, 48, "411f0000"),
         "dataLen: 8001 is outside its range 0..8000"},
        {"cookieLen 65537", createTunnel, patched(kAuth, 32, "01000100"),
         "cookieLen: 65537 is outside its range 0..65536"},
        {"capability MaxCount 2 for 1", createTunnel, patched(kCreateTunnel, 32, "02000000"),
         "tsgCaps: MaxCount 2 differs from its size 1"},
        {"machine name MaxCount 12 for nameLength 11", authorizeTunnel, patched(kAuthorizeTunnel, 52, "0c000000"),
         "machineName: MaxCount 12 differs from its size 11"},
        {"data MaxCount 1 for dataLen 0", authorizeTunnel, patched(kAuthorizeTunnel, 88, "01000000"),
         "data: MaxCount 1 differs from its size 0"},
        {"name array MaxCount 2 for 1 name", createChannel, patched(kCreateChannel, 40, "02000000"),
         "resourceName: MaxCount 2 differs from its size 1"},
        {"ActualCount 12 over MaxCount 11", authorizeTunnel, patched(kAuthorizeTunnel, 60, "0c000000"),
         "ActualCount 12 exceeds MaxCount 11"},
        {"resource name ActualCount 7 over MaxCount 6", createChannel, patched(kCreateChannel, 48, "06000000"),
         "ActualCount 7 exceeds MaxCount 6"},
        {"Offset 1", authorizeTunnel, patched(kAuthorizeTunnel, 56, "01000000"), "Offset 1 is not 0"},
        {"machine name without its zero", authorizeTunnel, patched(kAuthorizeTunnel, 84, "2100"),
         "machineName: string without its terminating zero"},
        {"resource name of no units", createChannel, patched(kCreateChannel, {{48, "00000000"}, {56, "00000000"}}),
         "string without its terminating zero"},
        {"null packet arm", createTunnel, patched(kCreateTunnel, 8, "00000000"), "TSG_PACKET: null packet"},
        {"unknown packet id", createTunnel, patched(kCreateTunnel, {{0, "34120000"}, {4, "34120000"}}),
         "TSG_PACKET: unknown packet id 0x1234"},
        {"unknown packet id in a tunnel call", makeTunnelCall,
         patched(kMakeTunnelCall, {{24, "ffffffff"}, {28, "ffffffff"}}), "unknown packet id 0xffffffff"},
        {"discriminant other than the packet id", createTunnel, patched(kCreateTunnel, 4, "52510000"),
         "TSG_PACKET: union discriminant 0x5152 differs from its switch 0x5643"},
        {"capability type 2", createTunnel, patched(kCreateTunnel, {{36, "02000000"}, {40, "02000000"}}),
         "unknown capability type 2"},
        {"capability discriminant other than its type", createTunnel, patched(kCreateTunnel, 40, "02000000"),
         "TSG_PACKET_CAPABILITIES: union discriminant 0x2 differs from its switch 0x1"},
        {"null capability array for 1", createTunnel, patched(kCreateTunnel, 16, "00000000"),
         "tsgCaps: null pointer for an array of 1"},
        {"null resource name array for 1", createChannel, patched(kCreateChannel, 20, "00000000"),
         "resourceName: null pointer for an array of 1"},
        {"null resource name", createChannel, patched(kCreateChannel, 44, "00000000"),
         "resourceName: null name at index 0"},
        {"reauth with a QUARREQUEST", createTunnel, patched(kReauthVersionCaps, {{24, "52510000"}, {28, "52510000"}}),
         "TSG_PACKET_REAUTH: unknown initial packet id"},
        {"reauth without its packet", createTunnel, patched(kReauthVersionCaps, 32, "00000000"),
         "TSG_PACKET_REAUTH: null initial packet"},
        {"message of type 4", createTunnel,
         unhex("50470000 50470000 00000200 07000000 04000000 01000000 04000000 00000000"),
         "TSG_PACKET_MSG_RESPONSE: unknown message type 4"},
        {"cookie longer than the stub", createTunnel, patched(kAuth, {{32, "60ea0000"}, {56, "60ea0000"}}),
         "60000 elements of 1 bytes do not fit"},
        {"resource name longer than the stub", createChannel,
         patched(kCreateChannel, {{48, "ffffffff"}, {56, "f0ffffff"}}), "do not fit"},
        {"handle of 19 bytes", contextHandle, unhex(kHandle.substr(0, kHandle.size() - 2)), "stub ends at byte 19"},
    };
}

// Each Stub copies its row into a buffer of exactly that size. The check looks for a substring, so
// the operation and struct prefixes are left to ReasonNamesTheOperation.
TEST(TsProxyMalformed, EachFieldOutOfItsRangeOrShapeFailsWithItsReason) {
    for (const Row& row : rows()) {
        Stub stub(row.stub);
        const WireStatus status = row.decode(stub.pdu);
        EXPECT_FALSE(status) << row.what;
        // find returns npos when the expected piece is missing; the message prints the whole
        // reason for comparison.
        EXPECT_NE(status.error().find(row.error), std::string::npos) << row.what << ": " << status.error();
    }
}

// The valid requests decode at their full length, and every shorter copy
// fails: nothing is read beyond the copy's end (AddressSanitizer would see
// it), nothing is taken from what is not there.
TEST(TsProxyMalformed, TruncationAtEveryByteFails) {
    // extent is the byte where the decoder stops reading. Any cut at or beyond it must still
    // succeed, because the bytes after it are not needed.
    struct Request {
        const char* what;
        Decode decode;
        Bytes stub;
        std::size_t extent;  // bytes the decoder needs
    };
    // Only CreateTunnel has bytes beyond its extent: 48 packet bytes plus the 60 appended ones
    // make 108, so cuts from 48 to 108 succeed. The other requests need every byte;
    // AuthorizeTunnel, for example, uses all 92 of its bytes.
    const Request requests[] = {
        {"CreateTunnel", createTunnel, unhex(kCreateTunnel), kCreateTunnelPacketEnd},
        {"AuthorizeTunnel", authorizeTunnel, unhex(kAuthorizeTunnel), 92},
        {"MakeTunnelCall", makeTunnelCall, unhex(kMakeTunnelCall), 40},
        {"CreateChannel", createChannel, unhex(kCreateChannel), 74},
        {"REAUTH", createTunnel, unhex(kReauthVersionCaps), unhex(kReauthVersionCaps).size()},
        {"AUTH", createTunnel, unhex(kAuth), unhex(kAuth).size()},
        {"context handle", contextHandle, unhex(kHandle), 20},
    };
    for (const auto& request : requests) {
        // An extent larger than the stub would make every expectation below wrong, so this stops
        // the test.
        ASSERT_EQ(request.extent <= request.stub.size(), true) << request.what;
        // The cut length runs through the full size, so the whole stub is checked to decode as
        // well.
        for (std::size_t n = 0; n <= request.stub.size(); ++n) {
            // The truncated copy has its own buffer of exactly n bytes, so a read at byte n goes
            // outside the allocation.
            Stub stub(Bytes(request.stub.begin(), request.stub.begin() + static_cast<std::ptrdiff_t>(n)));
            const WireStatus status = request.decode(stub.pdu);
            // Success must happen exactly when n reaches the extent; error() is printed even on
            // success, to show what a wrongly failing cut said.
            EXPECT_EQ(status.ok(), n >= request.extent) << request.what << " cut to " << n << ": " << status.error();
        }
    }
}

// The full text carries the operation name and the struct path in front of the field's reason. An
// empty stub fails on its first 4-byte read, at byte 0.
TEST(TsProxyMalformed, ReasonNamesTheOperation) {
    Stub stub(patched(kCreateChannel, 24, "33000000"));
    EXPECT_EQ(createChannel(stub.pdu).error(),
              "CreateChannel request: TSENDPOINTINFO.numResourceNames: 51 is outside its range 0..50");
    Stub empty(Bytes{});
    EXPECT_EQ(createTunnel(empty.pdu).error(),
              "CreateTunnel request: stub ends at byte 0 where 4 more bytes are needed at byte 0");
}

}  // namespace
}  // namespace kwq::tsproxy
