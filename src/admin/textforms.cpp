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

bool isBase64Utf16(const std::string& field) {
    if (field.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < field.size() && field[field.size() - 1 - padding] == '=') ++padding;
    for (std::size_t at = 0; at + padding < field.size(); ++at) {
        if (base64Alphabet.find(field[at]) == std::string::npos) return false;
    }
    const std::size_t bytes = field.size() / 4 * 3 - padding;
    return bytes % 2 == 0;
}

std::string toLowByteText(const std::wstring& text) { return narrow16(text); }

std::wstring fromLowByteText(const std::string& field) { return widen16(field); }

std::string toBase64File(const std::vector<std::uint8_t>& bytes) { return base64Encode(bytes); }

std::vector<std::uint8_t> fromBase64File(const std::string& field) { return base64Decode(field); }

}  // namespace kwq
