/*
 * Converts wide strings to and from UTF-8, UTF-16 units, UTF-16LE bytes and a one-byte-per-unit
 * form. Decoding never fails: each invalid sequence becomes U+FFFD, and firstInvalidUtf8 tells
 * where the first one starts. The UTF-16 paths share forEachUtf16Unit for encoding and decodeUtf16
 * for decoding, so the surrogate rules are kept in one place.
 */
#include "common/textconv.h"

#include <algorithm>
#include <cwctype>

namespace kwq {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void appendUtf8(std::string& out, char32_t c) {
    // Replacing these keeps the output valid UTF-8 whatever the wchar_t holds.
    if (c > 0x10FFFF || isSurrogate(c)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // Example: U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One character of UTF-8 at s[i]: its code point, or invalid (a stray or
// truncated sequence, an overlong form, a surrogate, beyond U+10FFFF), and
// the bytes it takes (an invalid sequence takes its lead byte and the
// continuation bytes it owned).
struct Utf8Step {
    char32_t code = 0;
    std::size_t length = 1;
    bool valid = false;
};

Utf8Step decodeUtf8(const unsigned char* s, std::size_t n, std::size_t i) {
    const unsigned char b = s[i];
    std::size_t extra;
    char32_t c;
    char32_t min;
    if (b < 0x80) return {b, 1, true};
    // The lead byte's high bits give the count of continuation bytes. Its low bits start the code
    // point, and `min` is the smallest value that needs this many bytes.
    if ((b & 0xE0) == 0xC0) { extra = 1; c = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { extra = 2; c = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { extra = 3; c = b & 0x07; min = 0x10000; }
    else return {0, 1, false};
    std::size_t j = 1;
    // The loop stops at the end of input or at the first byte that is not a continuation byte, so
    // `j` ends as the number of bytes consumed.
    for (; j <= extra && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j) c = (c << 6) | (s[i + j] & 0x3F);
    // Example: 0xC0 0x80 decodes to 0, which is below min 0x80, so this overlong form is invalid.
    // For a truncated sequence, `j` stops before the byte that broke it, and the next decode
    // starts there.
    if (j <= extra || c < min || c > 0x10FFFF || isSurrogate(c)) return {0, j, false};
    return {c, extra + 1, true};
}

template <typename Emit>
void forEachUtf16Unit(const std::wstring& text, Emit emit) {
    for (wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF) c = kReplacement;
        if (c >= 0x10000) {
            // Example: U+1F600 minus 0x10000 is 0xF600, which gives 0xD800+0x3D=0xD83D and
            // 0xDC00+0x200=0xDE00.
            c -= 0x10000;
            emit(static_cast<char16_t>(0xD800 + (c >> 10)));
            emit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            emit(static_cast<char16_t>(c));
        }
    }
}

// Decodes a sequence of UTF-16 units given by an accessor.
template <typename Unit>
std::wstring decodeUtf16(std::size_t count, Unit unitAt) {
    std::wstring out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t u = unitAt(i);
        // A high surrogate joins only with an immediately following low one. Any other surrogate,
        // including a high one in the last unit, becomes U+FFFD below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            char32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(isSurrogate(u) ? kReplacement : u));
    }
    return out;
}

}  // namespace

std::string toUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) appendUtf8(out, static_cast<char32_t>(wc));
    return out;
}

std::wstring fromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = decodeUtf8(s, text.size(), i);
        // Each invalid step adds one U+FFFD, however many bytes that step spans.
        out.push_back(static_cast<wchar_t>(step.valid ? step.code : kReplacement));
        i += step.length;
    }
    return out;
}

std::size_t firstInvalidUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = decodeUtf8(s, text.size(), i);
        // The result is the byte offset of the invalid sequence's lead byte, and npos when the
        // whole string is valid, including when it is empty.
        if (!step.valid) return i;
        i += step.length;
    }
    return std::string::npos;
}

std::u16string toUtf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    forEachUtf16Unit(text, [&](char16_t u) { out.push_back(u); });
    return out;
}

std::wstring fromUtf16(const std::u16string& units) {
    return decodeUtf16(units.size(), [&](std::size_t i) { return static_cast<char32_t>(units[i]); });
}

std::vector<std::uint8_t> toUtf16le(const std::wstring& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    forEachUtf16Unit(text, [&](char16_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    });
    return out;
}

std::wstring fromUtf16le(const std::uint8_t* bytes, std::size_t length) {
    // An odd trailing byte is dropped, because only length/2 whole units are read.
    return decodeUtf16(length / 2, [&](std::size_t i) {
        return static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    });
}

std::string narrow16(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    // Only the low byte of each UTF-16 unit is kept, so this form is exact only for Latin-1 text.
    // A character above U+FFFF becomes two bytes.
    forEachUtf16Unit(text, [&](char16_t u) { out.push_back(static_cast<char>(u & 0xFF)); });
    return out;
}

std::wstring widen16(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    // Each byte becomes the code point of the same value, which reverses narrow16 for Latin-1
    // text.
    for (char b : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b)));
    return out;
}

// Only A to Z are folded; accented and other non-ASCII letters stay as they are.
std::wstring toLowerAscii(std::wstring text) {
    for (auto& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

bool equalsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    // The size check comes first, so strings of different length are rejected without building
    // lowered copies.
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

}  // namespace kwq
