#include "platform/accounts/textcase.h"

#include <locale.h>
#include <wctype.h>

namespace kwq::platform {
namespace {

// A locale object of its own: C.UTF-8 knows the Unicode case mappings, and
// using it through towupper_l leaves the global locale alone.
locale_t utf8Locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

}  // namespace

std::wstring upperCase(const std::wstring& text) {
    std::wstring out(text);
    const locale_t loc = utf8Locale();
    for (auto& c : out) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (c > 0x7f && loc) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
    }
    return out;
}

bool equalsNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && upperCase(a) == upperCase(b);
}

}  // namespace kwq::platform
