/*
 * Tests base64Encode and base64Decode: encoding pads with = to whole groups of four and adds no
 * line breaks, while decoding never fails but stops at the first = or character outside the
 * standard alphabet, keeping the bytes finished so far.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace kwq {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
    struct Case { std::string in, out; } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Encode(bytes(c.in)), c.out) << c.in;

    std::vector<std::uint8_t> big(1000, 0x5a);
    const auto text = base64Encode(big);
    // 1000 bytes are 333 full groups of three plus one byte padded into a 334th group, so 334
    // groups of four characters.
    EXPECT_EQ(text.size(), 4u * 334);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(text), big);
}

TEST(Base64, DecodeStopsQuietlyAtPaddingOrForeignCharacter) {
    struct Case { const char* what; std::string in; std::string out; } cases[] = {
        {"full group", "YWJj", "abc"},
        {"padding kept", "YWI=", "ab"},
        {"padding omitted", "YWI", "ab"},
        {"two characters give one byte", "YQ", "a"},
        {"one character gives nothing", "Y", ""},
        {"empty", "", ""},
        {"zero bytes survive", "AAAA", std::string("\0\0\0", 3)},
        {"= ends the data", "YQ==YWJj", "a"},
        {"= inside a group", "YW=jYWJj", "a"},
        {"line break ends the data", "YWJj\nYWJj", "abc"},
        {"space ends the data", "YWJj YWJj", "abc"},
        {"leading foreign character", " YWJj", ""},
        {"url-safe minus", "YW-j", "a"},
        {"url-safe underscore", "YWJj_w", "abc"},
        {"whole text of valid groups", "YWJjZGVm", "abcdef"},
    };
    // Leftovers: three characters give two bytes, two give one, one gives none; - and _ lie
    // outside the alphabet, so decoding stops there.
    for (const auto& c : cases) EXPECT_EQ(base64Decode(c.in), bytes(c.out)) << c.what;
}

TEST(Base64, AlphabetIsTheStandardOne) {
    ASSERT_EQ(base64Alphabet.size(), 64u);
    EXPECT_EQ(base64Alphabet.substr(62), "+/");
    // Every single byte value survives a round trip.
    for (int v = 0; v < 256; ++v) {
        std::vector<std::uint8_t> one{static_cast<std::uint8_t>(v)};
        EXPECT_EQ(base64Decode(base64Encode(one)), one);
    }
}

}  // namespace
}  // namespace kwq
