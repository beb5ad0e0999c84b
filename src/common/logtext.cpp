/*
 * Makes supplied text loggable by masking control characters and cutting it to kLoggedTextLimit
 * characters before the UTF-8 conversion.
 */
#include "common/logtext.h"

#include <cstdint>

#include "common/textconv.h"

namespace kwq {

std::string loggedText(const std::wstring& text) {
    std::wstring shown = text.substr(0, kLoggedTextLimit);
    for (auto& c : shown) {
        const auto code = static_cast<std::uint32_t>(c);
        // C0 controls, DEL, C1 controls and the Unicode line and paragraph separators become '?',
        // so "a\nb" logs as "a?b".
        if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x2028 || code == 0x2029) c = L'?';
    }
    std::string out = toUtf8(shown);
    if (text.size() > kLoggedTextLimit) out += "... (" + std::to_string(text.size()) + " characters, cut)";
    return out;
}

std::string loggedTextUtf8(const std::string& text) { return loggedText(fromUtf8(text)); }

}  // namespace kwq
