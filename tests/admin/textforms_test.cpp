// The text forms of the administration interface, going out and coming in.
#include "admin/textforms.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace kwq {
namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) { return base64Encode(bytes); }

TEST(TextForms, Utf16Base64GoingOut) {
    struct Case {
        std::wstring text;
        std::string withTerminator;
        std::string withoutTerminator;
    };
    const std::vector<Case> cases = {
        {L"", "AAA=", ""},
        {L"A", b64({'A', 0, 0, 0}), b64({'A', 0})},
        {L"LAB\\alice", b64({'L', 0, 'A', 0, 'B', 0, '\\', 0, 'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e', 0, 0, 0}),
         b64({'L', 0, 'A', 0, 'B', 0, '\\', 0, 'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e', 0})},
        // Above U+00FF the high byte stays; beyond U+FFFF a surrogate pair.
        {L"\u00e9\u20ac", b64({0xe9, 0x00, 0xac, 0x20, 0, 0}), b64({0xe9, 0x00, 0xac, 0x20})},
        {L"\U0001F600", b64({0x3d, 0xd8, 0x00, 0xde, 0, 0}), b64({0x3d, 0xd8, 0x00, 0xde})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBase64Utf16WithTerminator(c.text), c.withTerminator);
        EXPECT_EQ(toBase64Utf16(c.text), c.withoutTerminator);
        // Both read back to the text.
        EXPECT_EQ(fromBase64Utf16(c.withTerminator), c.text);
        EXPECT_EQ(fromBase64Utf16(c.withoutTerminator), c.text);
    }
}

TEST(TextForms, Utf16Base64ComingInStaysWithinTheDecodedBytes) {
    struct Case {
        const char* what;
        std::string field;
        std::wstring text;
    };
    const std::vector<Case> cases = {
        {"empty field", "", L""},
        {"only the terminator", "AAA=", L""},
        {"stops at the first NUL unit", b64({'a', 0, 0, 0, 'b', 0}), L"a"},
        {"no NUL unit: every unit", b64({'a', 0, 'b', 0}), L"ab"},
        {"odd byte count: the last byte dropped", b64({'a', 0, 'b'}), L"a"},
        {"one byte only", b64({'a'}), L""},
        {"a NUL low byte alone is no terminator", b64({0, 1, 'x', 0}), L"\u0100x"},
        {"not Base64 at all", "***", L""},
        {"decoding stops at the first foreign character", "YQBiAA**YwA=", L"ab"},
        {"an unpaired surrogate", b64({0x3d, 0xd8, 'a', 0}), L"\ufffda"},
    };
    for (const auto& c : cases) EXPECT_EQ(fromBase64Utf16(c.field), c.text) << c.what;
}

TEST(TextForms, LowByteTextRoundTripsEveryByte) {
    EXPECT_EQ(toLowByteText(L"10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(toLowByteText(L"0a1b2c3d-0000-0000-0000-000000000000"), "0a1b2c3d-0000-0000-0000-000000000000");
    // Units above 0xFF lose their high byte.
    EXPECT_EQ(toLowByteText(L"\u00e9\u0141"), std::string("\xe9\x41"));
    // Coming in, every byte is the unit of its value, so a text that went
    // out comes back as itself when it has no unit above 0xFF.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const auto wide = fromLowByteText(all);
    ASSERT_EQ(wide.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<int>(wide[b]), b);
    EXPECT_EQ(toLowByteText(wide), all);
    EXPECT_EQ(fromLowByteText("LAB\\J\xfcrgen"), L"LAB\\J\u00fcrgen");
}

// What goes out as low-byte text is read by every Thrift client as UTF-8:
// ASCII and what a UTF-8 client sent in go out byte for byte, anything
// else as the text's UTF-8.
TEST(TextForms, LowByteTextGoesOutAsUtf8) {
    struct Case {
        const char* what;
        std::wstring text;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ASCII", L"10.0.0.0/8;3389", "10.0.0.0/8;3389"},
        {"empty", L"", ""},
        {"what a UTF-8 client sent", fromLowByteText("3389,\xc3\xa4"), "3389,\xc3\xa4"},
        {"Latin-1 from the file", L"d\u00ebsk.corp", "d\xc3\xabsk.corp"},
        {"a byte a client sent that is no UTF-8", fromLowByteText("\xff"), "\xc3\xbf"},
        {"above U+00FF", L"\u0141\u4e2d", "\xc5\x81\xe4\xb8\xad"},
        {"beyond U+FFFF", L"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(toReadableLowByteText(c.text), c.out) << c.what;
}

TEST(TextForms, Base64File) {
    const std::vector<std::uint8_t> file = {0x30, 0x82, 0x00, 0xff, 0x0a};
    EXPECT_EQ(toBase64File(file), "MIIA/wo=");
    EXPECT_EQ(fromBase64File("MIIA/wo="), file);
    EXPECT_EQ(toBase64File({}), "");
    EXPECT_TRUE(fromBase64File("").empty());
}

TEST(TextForms, WhatCanBeAUtf16Base64Field) {
    struct Case {
        std::string field;
        bool utf16;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"AAA=", true},                               // the empty text with its terminator
        {toBase64Utf16WithTerminator(L"10.0.0.0/8"), true},
        {toBase64Utf16(L"ab"), true},                 // "YQBiAA=="
        {"rdhost01", true},                           // six bytes: could be three units
        {"host", false},                              // three bytes
        {"YQ==", false},                              // one byte
        {"10.0.0.0/8", false},                        // '.' is no Base64
        {"fe80::/10", false},
        {"RDHOST", false},                            // not a multiple of 4
        {"AA=A", false},                              // '=' inside
        {"A===", false},                              // three '='
        {"====", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isBase64Utf16(c.field), c.utf16) << c.field;
}

// What the interface stores is read strictly: a field is taken whole or
// refused naming it, never cut.
TEST(TextForms, StrictReadingTakesAFieldWholeOrRefusesIt) {
    struct Case {
        const char* what;
        std::string field;
        std::wstring text;     // when taken
        std::string refusal;   // when refused
    };
    const std::vector<Case> cases = {
        {"empty", "", L"", ""},
        {"only the terminator", "AAA=", L"", ""},
        {"with terminator", b64({'a', 0, 'b', 0, 0, 0}), L"ab", ""},
        {"without terminator", b64({'a', 0, 'b', 0}), L"ab", ""},
        {"more NUL units after the terminator", b64({'a', 0, 0, 0, 0, 0}), L"a", ""},
        {"a surrogate pair", b64({0x3d, 0xd8, 0x00, 0xde}), L"\U0001F600", ""},
        {"not a multiple of 4", "YQB", L"", "The f is not Base64: its length 3 is not a multiple of 4."},
        {"a foreign character", "YQ*A", L"", "The f is not Base64: the character 0x2A at position 3 is outside the alphabet."},
        {"a line break", "YQBi\nAA==", L"", "The f is not Base64: its length 9 is not a multiple of 4."},
        {"padding inside", "YQ==YgA=", L"", "The f is not Base64: the character 0x3D at position 3 is outside the alphabet."},
        {"a NUL inside", b64({'a', 0, 0, 0, 'b', 0}), L"", "The f holds a NUL character inside its text, at position 2."},
        {"an odd byte", b64({'a', 0, 'b'}), L"", "The f is not UTF-16 text: it decodes to an odd number of bytes (3)."},
        {"an unpaired surrogate", b64({'a', 0, 0x3d, 0xd8}), L"",
         "The f is not UTF-16 text: an unpaired surrogate at position 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            EXPECT_EQ(readBase64Utf16(c.field, "f"), c.text);
            EXPECT_EQ(c.refusal, "") << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.refusal);
        }
    }
    EXPECT_EQ(readBase64File("MIIA/wo=", "f"), (std::vector<std::uint8_t>{0x30, 0x82, 0x00, 0xff, 0x0a}));
    EXPECT_THROW(readBase64File("MIIA/wo=\n", "f"), std::invalid_argument);
    EXPECT_EQ(requireNoNul("name", "f"), "name");
    EXPECT_THROW(requireNoNul(std::string("na\0me", 5), "f"), std::invalid_argument);
}

}  // namespace
}  // namespace kwq
