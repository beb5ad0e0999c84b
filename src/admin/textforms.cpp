/*
 * Converts text between wide strings and the administration interface's wire forms: UTF-16LE in
 * Base64 with or without a two-byte terminator, low-byte text, UTF-8, and Base64 file contents.
 * The lenient readers (fromBase64Utf16, fromLowByteText, fromBase64File) take whatever decodes.
 * The strict ones (readBase64Utf16, readBase64File, readUtf8, readUtf8Text, requireNoNul) raise
 * std::invalid_argument through refuse, naming the field and where it fails. base64Fault and
 * utf16Fault hold the shared checks.
 */
#include "admin/textforms.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/base64.h"
#include "common/textconv.h"

namespace kwq {

// Two zero bytes add one NUL unit, so "ab" goes out as 61 00 62 00 00 00, which is "YQBiAAAA".
std::string toBase64Utf16WithTerminator(const std::wstring& text) {
    auto bytes = toUtf16le(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return base64Encode(bytes);
}

std::string toBase64Utf16(const std::wstring& text) { return base64Encode(toUtf16le(text)); }

std::wstring fromBase64Utf16(const std::string& field) {
    const auto bytes = base64Decode(field);
    // An odd trailing byte is dropped, and the text ends at the first NUL unit: "YQBiAAAA" decodes
    // to six bytes, NUL at byte 4, giving "ab".
    std::size_t length = bytes.size() & ~std::size_t{1};
    for (std::size_t at = 0; at < length; at += 2) {
        if (bytes[at] == 0 && bytes[at + 1] == 0) {
            length = at;
            break;
        }
    }
    return fromUtf16le(bytes.data(), length);
}

bool isStrictBase64(const std::string& field) {
    // Allows at most two trailing '='; every other character must be in the alphabet. An empty
    // field passes.
    if (field.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < field.size() && field[field.size() - 1 - padding] == '=') ++padding;
    for (std::size_t at = 0; at + padding < field.size(); ++at) {
        if (base64Alphabet.find(field[at]) == std::string::npos) return false;
    }
    return true;
}

bool isBase64Utf16(const std::string& field) {
    if (!isStrictBase64(field)) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < field.size() && field[field.size() - 1 - padding] == '=') ++padding;
    // Four characters carry three bytes, less one per '=': "YQBiAAAA" gives 6 bytes (even, true),
    // while "YQ==" gives 1 byte (false).
    const std::size_t bytes = field.size() / 4 * 3 - padding;
    return bytes % 2 == 0;
}

namespace {

// Where the strict Base64 form fails, or "" when it holds.
std::string base64Fault(const std::string& field) {
    // Applies the same rules as isStrictBase64, but reports the first fault with a 1-based
    // position and the byte in hex, for the exception text.
    if (field.size() % 4 != 0)
        return "its length " + std::to_string(field.size()) + " is not a multiple of 4";
    std::size_t padding = 0;
    while (padding < 2 && padding < field.size() && field[field.size() - 1 - padding] == '=') ++padding;
    for (std::size_t at = 0; at + padding < field.size(); ++at) {
        if (base64Alphabet.find(field[at]) != std::string::npos) continue;
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(field[at])));
        return std::string("the character ") + code + " at position " + std::to_string(at + 1) +
               " is outside the alphabet";
    }
    return "";
}

// For example, "The pemFile of uploadGivenPem is not Base64: its length 5 is not a multiple of 4."
[[noreturn]] void refuse(const std::string& what, const std::string& why) {
    throw std::invalid_argument("The " + what + " " + why + ".");
}

std::vector<std::uint8_t> strictBase64(const std::string& field, const std::string& what) {
    const std::string fault = base64Fault(field);
    if (!fault.empty()) refuse(what, "is not Base64: " + fault);
    return base64Decode(field);
}

}  // namespace

namespace {

// Where UTF-16LE bytes fail to be one text: "" when they are one, else why
// (the NUL unit inside the text only when nothing else is wrong).
std::string utf16Fault(const std::vector<std::uint8_t>& bytes, std::size_t& length) {
    // length becomes the index of the first NUL unit, and scanning goes on past it. An unpaired
    // surrogate anywhere outranks the NUL fault. A non-NUL unit after a NUL records that fault
    // once, at the first NUL's 1-based position. Trailing NULs alone pass: "ab\0\0" gives length
    // 2.
    if (bytes.size() % 2 != 0)
        return "is not UTF-16 text: it decodes to an odd number of bytes (" + std::to_string(bytes.size()) + ")";
    const std::size_t units = bytes.size() / 2;
    const auto unit = [&](std::size_t at) { return static_cast<unsigned>(bytes[2 * at] | (bytes[2 * at + 1] << 8)); };
    length = units;
    std::string nulInside;
    for (std::size_t at = 0; at < units; ++at) {
        const unsigned u = unit(at);
        if (u == 0) {
            if (length == units) length = at;
            continue;
        }
        if (length != units && nulInside.empty())
            nulInside = "holds a NUL character inside its text, at position " + std::to_string(length + 1);
        if (u >= 0xD800 && u <= 0xDBFF && at + 1 < units && unit(at + 1) >= 0xDC00 && unit(at + 1) <= 0xDFFF) {
            ++at;  // a surrogate pair
            continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) return "is not UTF-16 text: an unpaired surrogate at position " + std::to_string(at + 1);
    }
    return nulInside;
}

}  // namespace

std::wstring readBase64Utf16(const std::string& field, const std::string& what) {
    const auto bytes = strictBase64(field, what);
    std::size_t length = 0;
    const std::string fault = utf16Fault(bytes, length);
    if (!fault.empty()) refuse(what, fault);
    // Only the units before the first NUL are converted.
    return fromUtf16le(bytes.data(), length * 2);
}

std::vector<std::uint8_t> readBase64File(const std::string& field, const std::string& what) {
    return strictBase64(field, what);
}

const std::string& requireNoNul(const std::string& field, const std::string& what) {
    const auto nul = field.find('\0');
    // Returns the field itself so that a caller can check and use it in one expression.
    if (nul != std::string::npos) refuse(what, "holds a NUL byte at position " + std::to_string(nul + 1));
    return field;
}

std::string toLowByteText(const std::wstring& text) { return narrow16(text); }

std::wstring fromLowByteText(const std::string& field) { return widen16(field); }

// Text whose characters all fit in one byte and whose bytes already form valid UTF-8 (such as
// ASCII) goes out unchanged. Otherwise it goes out as UTF-8: U+00E9 alone would be the invalid
// byte 0xE9, so it is sent as C3 A9.
std::string toReadableLowByteText(const std::wstring& text) {
    if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) <= 0xFF; })) {
        std::string bytes = narrow16(text);
        if (firstInvalidUtf8(bytes) == std::string::npos) return bytes;
    }
    return toUtf8(text);
}

std::wstring readUtf8(const std::string& field, const std::string& what) {
    const auto bad = firstInvalidUtf8(field);
    if (bad != std::string::npos)
        refuse(what, "is not UTF-8 text: a malformed sequence at byte " + std::to_string(bad + 1));
    return fromUtf8(field);
}

std::wstring readUtf8Text(const std::string& field, const std::string& what) {
    // The NUL check runs first, so a field with an embedded NUL is refused as such even when its
    // UTF-8 is also malformed.
    requireNoNul(field, what);
    return readUtf8(field, what);
}

std::string toBase64File(const std::vector<std::uint8_t>& bytes) { return base64Encode(bytes); }

// Lenient, unlike readBase64File, which refuses a field that is not strict Base64.
std::vector<std::uint8_t> fromBase64File(const std::string& field) { return base64Decode(field); }

}  // namespace kwq
