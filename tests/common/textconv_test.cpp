/*
 * Checks the text conversions between wide strings and UTF-8 or UTF-16: round trips, replacement
 * of malformed input with U+FFFD, the byte offset firstInvalidUtf8 reports, and the 16-bit
 * narrowing that keeps only each unit's low byte.
 */
#include "common/textconv.h"

#include <gtest/gtest.h>

namespace kwq {
namespace {

TEST(TextConv, Utf8RoundTrip) {
    struct Case { std::wstring wide; std::string utf8; } cases[] = {
        {L"", ""},
        {L"abc", "abc"},
        {L"\u00e4\u00f6\u00fc", "\xc3\xa4\xc3\xb6\xc3\xbc"},
        {L"\u20ac", "\xe2\x82\xac"},
        {L"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf8(c.wide), c.utf8);
        EXPECT_EQ(fromUtf8(c.utf8), c.wide);
    }
}

TEST(TextConv, MalformedUtf8BecomesReplacement) {
    struct Case { const char* what; std::string in; std::wstring out; std::size_t firstInvalid; } cases[] = {
        {"lone continuation", "a\x80" "b", L"a\uFFFDb", 1},
        {"truncated sequence", "a\xe2\x82", L"a\uFFFD", 1},
        {"overlong", "\xc0\xaf", L"\uFFFD", 0},
        {"surrogate encoded", "\xed\xa0\x80", L"\uFFFD", 0},
        {"invalid lead", "\xff" "x", L"\uFFFDx", 0},
        {"beyond U+10FFFF", "ok \xf4\x90\x80\x80", L"ok \uFFFD", 3},
        {"after valid multi-byte text", "\xc3\xa4\xe2\x82\xac\xfe", L"\u00e4\u20ac\uFFFD", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromUtf8(c.in), c.out) << c.what;
        // firstInvalidUtf8 gives the byte offset where the first bad sequence starts: in the last
        // case the two valid characters take five bytes, so the offset is 5.
        EXPECT_EQ(firstInvalidUtf8(c.in), c.firstInvalid) << c.what;
    }
    // Input with no bad sequence, the empty string included, gives npos.
    for (const char* valid : {"", "plain", "\xc3\xa4\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"})
        EXPECT_EQ(firstInvalidUtf8(valid), std::string::npos) << valid;
}

TEST(TextConv, Utf16leWithSurrogatePairs) {
    const std::wstring text = L"A\u00e9\U0001F600";
    // Each 16-bit unit is written low byte first, and the character beyond the 16-bit range
    // becomes a surrogate pair of two units.
    const std::vector<std::uint8_t> expected = {0x41, 0x00, 0xe9, 0x00, 0x3d, 0xd8, 0x00, 0xde};
    EXPECT_EQ(toUtf16le(text), expected);
    EXPECT_EQ(fromUtf16le(expected), text);
    EXPECT_EQ(toUtf16(text), std::u16string(u"A\u00e9\U0001F600"));
    EXPECT_EQ(fromUtf16(toUtf16(text)), text);

    // An odd trailing byte is ignored; an unpaired surrogate is replaced.
    const std::vector<std::uint8_t> odd = {0x41, 0x00, 0x42};
    // The odd third byte cannot form a unit, so only "A" is decoded.
    EXPECT_EQ(fromUtf16le(odd), L"A");
    const std::vector<std::uint8_t> lone = {0x3d, 0xd8, 0x41, 0x00};
    EXPECT_EQ(fromUtf16le(lone), L"\uFFFDA");
}

TEST(TextConv, SixteenBitNarrowingAndWidening) {
    EXPECT_EQ(narrow16(L"Server.pem"), "Server.pem");
    EXPECT_EQ(narrow16(L"\u0141"), "\x41");  // U+0141 keeps its low byte
    // Narrowing works per UTF-16 unit, so one character beyond 16 bits gives two bytes, one per
    // surrogate.
    EXPECT_EQ(narrow16(L"\U0001F600"), std::string("\x3d\x00", 2));  // low bytes of D83D DE00
    EXPECT_EQ(widen16("\xe9z"), L"\u00e9z");
    EXPECT_TRUE(equalsIgnoreCase(L"--Install", L"--INSTALL"));
    EXPECT_FALSE(equalsIgnoreCase(L"--install", L"--instal"));
}

}  // namespace
}  // namespace kwq
