#include "common/bytes.h"

#include <gtest/gtest.h>
#include <limits>

namespace kwq {
namespace {

TEST(ByteReader, ReadsBothByteOrdersAndRefusesShortReads) {
    const std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05};
    ByteReader r(data);
    std::uint32_t v32 = 0;
    ASSERT_TRUE(r.readU32LE(v32));
    EXPECT_EQ(v32, 0x04030201u);
    EXPECT_FALSE(r.readU32LE(v32));  // one byte left
    EXPECT_EQ(r.position(), 4u);     // a failed read does not move
    ASSERT_TRUE(r.seek(1));
    std::uint16_t v16 = 0;
    ASSERT_TRUE(r.readU16BE(v16));
    EXPECT_EQ(v16, 0x0203);
    EXPECT_TRUE(r.align(4));
    EXPECT_EQ(r.position(), 4u);
    EXPECT_FALSE(r.seek(6));
}

TEST(ByteReader, SubReaderBoundsDoNotOverflow) {
    const std::vector<std::uint8_t> data(16, 0xAA);
    ByteReader r(data), sub;
    EXPECT_TRUE(r.sub(8, 8, sub));
    EXPECT_EQ(sub.size(), 8u);
    EXPECT_TRUE(r.sub(16, 0, sub));
    EXPECT_FALSE(r.sub(8, 9, sub));
    EXPECT_FALSE(r.sub(17, 0, sub));
    EXPECT_FALSE(r.sub(8, std::numeric_limits<std::size_t>::max(), sub));
    EXPECT_FALSE(r.skip(std::numeric_limits<std::size_t>::max()));
}

TEST(ByteWriter, WritesAlignsAndPatches) {
    ByteWriter w;
    w.writeU8(5);
    w.align(4);
    w.writeU16LE(0x1234);
    w.writeU32BE(0xA1B2C3D4);
    w.patchU16LE(1, 0xBEEF);
    const std::vector<std::uint8_t> expected = {5, 0xEF, 0xBE, 0, 0x34, 0x12, 0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(w.bytes(), expected);
    EXPECT_THROW(w.patchU32LE(8, 1), std::out_of_range);
}

}  // namespace
}  // namespace kwq
