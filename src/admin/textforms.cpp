#include "admin/textforms.h"

#include "common/base64.h"
#include "common/textconv.h"

namespace kwq {

std::string toBase64Utf16WithTerminator(const std::wstring& text) {
    auto bytes = toUtf16le(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return base64Encode(bytes);
}

std::string toBase64Utf16(const std::wstring& text) { return base64Encode(toUtf16le(text)); }

std::wstring fromBase64Utf16(const std::string& field) {
    const auto bytes = base64Decode(field);
    std::size_t length = bytes.size() & ~std::size_t{1};
    for (std::size_t at = 0; at < length; at += 2) {
        if (bytes[at] == 0 && bytes[at + 1] == 0) {
            length = at;
            break;
        }
    }
    return fromUtf16le(bytes.data(), length);
}

std::string toLowByteText(const std::wstring& text) { return narrow16(text); }

std::wstring fromLowByteText(const std::string& field) { return widen16(field); }

std::string toBase64File(const std::vector<std::uint8_t>& bytes) { return base64Encode(bytes); }

std::vector<std::uint8_t> fromBase64File(const std::string& field) { return base64Decode(field); }

}  // namespace kwq
