// The forms in which text crosses the administration interface. Every string
// on the wire is a byte string; each field of the interface carries its text
// in one of these forms:
//
//   UTF-16 Base64 with terminator     Base64 of the UTF-16LE units and one NUL
//                                      unit ("AAA=" for the empty text)
//   UTF-16 Base64 without terminator  Base64 of the UTF-16LE units only
//   low-byte text                     one byte per UTF-16 unit, its low byte
//   byte text                         the bytes as they are
//   Base64 file                       Base64 of a file's bytes
//
// Both UTF-16 Base64 forms are read the same way: the decoded bytes as
// UTF-16LE units up to the first NUL unit, never beyond the decoded bytes (a
// last odd byte is dropped; without a NUL unit every unit is taken).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwq {

std::string toBase64Utf16WithTerminator(const std::wstring& text);
std::string toBase64Utf16(const std::wstring& text);
std::wstring fromBase64Utf16(const std::string& field);
// Whether a field can be a UTF-16 Base64 text: Base64 in its strict form
// (the alphabet only, a multiple of 4 characters, '=' only as the padding at
// the end) of an even number of bytes.
bool isBase64Utf16(const std::string& field);

// Going out, units above 0xFF lose their high byte. Coming in, each byte is
// one unit of the same value (0x00-0xFF), so that a text sent back in the
// form it was received in names the same text.
std::string toLowByteText(const std::wstring& text);
std::wstring fromLowByteText(const std::string& field);

std::string toBase64File(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> fromBase64File(const std::string& field);

}  // namespace kwq
