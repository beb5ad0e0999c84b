// Text conversions. Wide text inside the program is std::wstring (32-bit
// units); UTF-8 for logs and files; UTF-16LE for the wire. The "16-bit"
// forms treat text as if its units were UTF-16 code units: narrowing keeps
// the low byte of each unit, widening turns each byte into one unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwq {

// UTF-8 <-> wide. Malformed input becomes U+FFFD; never throws on bad data.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);
// The offset of the first malformed UTF-8 sequence, npos when there is none.
std::size_t firstInvalidUtf8(const std::string& text);

// Wide <-> UTF-16 code units (surrogate pairs beyond U+FFFF).
std::u16string toUtf16(const std::wstring& text);
std::wstring fromUtf16(const std::u16string& units);

// Wide <-> UTF-16LE bytes. An odd trailing byte is ignored; an unpaired
// surrogate becomes U+FFFD.
std::vector<std::uint8_t> toUtf16le(const std::wstring& text);
std::wstring fromUtf16le(const std::uint8_t* bytes, std::size_t length);
inline std::wstring fromUtf16le(const std::vector<std::uint8_t>& bytes) {
    return fromUtf16le(bytes.data(), bytes.size());
}

// Narrows each UTF-16 unit of the text to its low byte (a character beyond
// U+FFFF gives the low bytes of its two surrogates).
std::string narrow16(const std::wstring& text);
// Widens each byte to one unit (Latin-1 reading).
std::wstring widen16(const std::string& bytes);

// ASCII case folding of wide text, for comparisons "without regard to case".
std::wstring toLowerAscii(std::wstring text);
bool equalsIgnoreCase(const std::wstring& a, const std::wstring& b);

}  // namespace kwq
