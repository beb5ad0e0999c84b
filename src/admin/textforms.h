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
// Thrift clients write every string as UTF-8: the low-byte and byte text
// fields that carry text to keep or compare (a port list, a host name, a
// cookie, an account name) are read as UTF-8 (readUtf8, readUtf8Text), and
// a port list goes out as its UTF-8.
//
// Both UTF-16 Base64 forms are read the same way: the decoded bytes as
// UTF-16LE units up to the first NUL unit, never beyond the decoded bytes (a
// last odd byte is dropped; without a NUL unit every unit is taken).
//
// What the interface stores or acts on is read with the strict readers
// (read...), which refuse a field they cannot read as it should be with
// std::invalid_argument naming the field, instead of taking a part of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwq {

std::string toBase64Utf16WithTerminator(const std::wstring& text);
std::string toBase64Utf16(const std::wstring& text);
std::wstring fromBase64Utf16(const std::string& field);
// Whether a field is Base64 in its strict form: the alphabet only, a
// multiple of 4 characters, '=' only as the padding at the end.
bool isStrictBase64(const std::string& field);
// Whether a field can be a UTF-16 Base64 text: Base64 in its strict form of
// an even number of bytes.
bool isBase64Utf16(const std::string& field);

// A UTF-16 Base64 field (with or without its terminator) read strictly: the
// field is Base64 in its strict form, its bytes are UTF-16LE (an even
// count, no unpaired surrogate), and after the first NUL unit, if any, come
// only NUL units. Otherwise raises std::invalid_argument "The <what> ...".
std::wstring readBase64Utf16(const std::string& field, const std::string& what);
// A Base64 file read strictly (the strict form above, no line breaks).
std::vector<std::uint8_t> readBase64File(const std::string& field, const std::string& what);
// Byte text that must hold no NUL byte (a name, a password): returned as it
// is, or std::invalid_argument "The <what> holds a NUL byte at position n.".
const std::string& requireNoNul(const std::string& field, const std::string& what);

// Going out, units above 0xFF lose their high byte. Coming in, each byte is
// one unit of the same value (0x00-0xFF), so that a text sent back in the
// form it was received in names the same text.
std::string toLowByteText(const std::wstring& text);
std::wstring fromLowByteText(const std::string& field);
// Low-byte text as it goes out to a client, always UTF-8 (a Thrift client
// reads every string as UTF-8): the low bytes when they are UTF-8, as ASCII
// always is and as is every text that came in as low-byte text from a
// client that writes UTF-8; otherwise (a text from the configuration file
// with a character outside ASCII) the text's own UTF-8.
std::string toReadableLowByteText(const std::wstring& text);
// Byte text read as UTF-8, as every Thrift client writes a string (a port
// list): the text, or std::invalid_argument "The <what> is not UTF-8 text:
// a malformed sequence at byte n." (a stray or truncated sequence, an
// overlong form, a surrogate, beyond U+10FFFF). A NUL is left to the
// caller's own check.
std::wstring readUtf8(const std::string& field, const std::string& what);
// Byte text that must be UTF-8 without NUL (a name of an account, a
// connection cookie, a host name): the text, or std::invalid_argument "The
// <what> holds a NUL byte at position n." or the refusal of readUtf8.
std::wstring readUtf8Text(const std::string& field, const std::string& what);

std::string toBase64File(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> fromBase64File(const std::string& field);

}  // namespace kwq
