// The PDU framer as a pure codec: frag_length in the byte order the PDU's
// data representation declares, bytes split anywhere, and the headers it
// cannot frame refused at once.
#include "connection/wire/pduframer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kwq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A target that hands out a buffer of the asked size.
struct VectorTarget : PduTarget {
    Bytes buffer;
    std::size_t reserves = 0;
    std::uint8_t* reserve(std::uint16_t fragLength) override {
        ++reserves;
        buffer.assign(fragLength, 0xEE);
        return buffer.data();
    }
};

// A PDU of `length` bytes whose header declares `drep0` and carries
// frag_length as `lengthBytes` (the two bytes at offset 8).
Bytes pdu(std::size_t length, std::uint8_t drep0, std::uint8_t low8, std::uint8_t at9) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    b[0] = 5;
    b[1] = 0;
    b[2] = 0;
    b[4] = drep0;
    b[5] = b[6] = b[7] = 0;
    b[8] = low8;
    b[9] = at9;
    return b;
}

TEST(PduFramer, FragLengthInTheDeclaredByteOrder) {
    struct Case {
        const char* what;
        std::uint8_t drep0, at8, at9;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {"little-endian 0x10", 0x10, 0x10, 0x0C, 0x0C10},
        {"little-endian with EBCDIC and VAX float", 0x11, 0x10, 0x0C, 0x0C10},
        {"little-endian, float nibble 3", 0x13, 0x18, 0x00, 24},
        {"big-endian 0x00", 0x00, 0x0C, 0x10, 0x0C10},
        {"big-endian with EBCDIC", 0x01, 0x00, 0x18, 24},
        {"big-endian, 16 bytes", 0x00, 0x00, 0x10, 16},
        {"little-endian, 65535 bytes", 0x10, 0xFF, 0xFF, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes header = pdu(16, c.drep0, c.at8, c.at9);
        EXPECT_EQ(fragLengthOf(header.data()), c.expected);
    }
}

// A big-endian PDU of 3088 bytes followed by the next PDU: each is framed
// whole, split at every byte of the first PDU's header and beyond, as its
// little-endian twin is.
TEST(PduFramer, BigEndianPdusAreFramedLikeTheirLittleEndianTwins) {
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const Bytes first = bigEndian ? pdu(3088, 0x00, 0x0C, 0x10) : pdu(3088, 0x10, 0x10, 0x0C);
        const Bytes second = bigEndian ? pdu(24, 0x00, 0x00, 0x18) : pdu(24, 0x10, 0x18, 0x00);
        Bytes stream = first;
        stream.insert(stream.end(), second.begin(), second.end());
        for (const std::size_t split : {std::size_t{1}, std::size_t{9}, std::size_t{10}, std::size_t{16},
                                        std::size_t{17}, std::size_t{3087}, std::size_t{3088}, std::size_t{3100}}) {
            SCOPED_TRACE(split);
            PduFramer framer;
            VectorTarget target;
            std::vector<Bytes> framed;
            std::size_t at = 0;
            for (const std::size_t end : {split, stream.size()}) {
                while (at < end) {
                    const auto r = framer.feed(stream.data() + at, end - at, target);
                    ASSERT_NE(r.status, PduFramer::Status::BadLength);
                    at += r.consumed;
                    if (r.status == PduFramer::Status::Complete) framed.push_back(target.buffer);
                    if (r.consumed == 0) break;
                }
            }
            ASSERT_EQ(framed.size(), 2u);
            EXPECT_EQ(framed[0], first);
            EXPECT_EQ(framed[1], second);
        }
    }
}

// What no PDU can be: a frag_length below the header's 16 bytes in the
// declared order, or a data representation whose integer format is
// neither big- nor little-endian. Refused as soon as the header is whole,
// with nothing reserved.
TEST(PduFramer, HeadersThatFrameNoPduAreRefused) {
    struct Case {
        const char* what;
        std::uint8_t drep0, at8, at9;
        PduFramer::Status status;
    };
    const Case cases[] = {
        {"little-endian 15", 0x10, 0x0F, 0x00, PduFramer::Status::BadLength},
        {"little-endian 0", 0x10, 0x00, 0x00, PduFramer::Status::BadLength},
        // 0x0F00 little-endian would be a length; big-endian it is 15.
        {"big-endian 15", 0x00, 0x00, 0x0F, PduFramer::Status::BadLength},
        {"integer format 2", 0x20, 0x18, 0x00, PduFramer::Status::BadRepresentation},
        {"integer format 15", 0xF0, 0x18, 0x00, PduFramer::Status::BadRepresentation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes header = pdu(16, c.drep0, c.at8, c.at9);
        PduFramer framer;
        VectorTarget target;
        const auto r = framer.feed(header.data(), header.size(), target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.consumed, 16u);
        EXPECT_EQ(target.reserves, 0u);
        // The next PDU starts afresh.
        const Bytes next = pdu(24, 0x10, 0x18, 0x00);
        const auto again = framer.feed(next.data(), next.size(), target);
        EXPECT_EQ(again.status, PduFramer::Status::Complete);
        EXPECT_EQ(target.buffer, next);
    }
}

}  // namespace
}  // namespace kwq
