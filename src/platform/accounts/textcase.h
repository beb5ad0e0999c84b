// Case folding of account and domain names as Windows does it for logons:
// Unicode simple upper-casing, independent of the process's locale.
#pragma once

#include <string>

namespace kwq::platform {

std::wstring upperCase(const std::wstring& text);
bool equalsNoCase(const std::wstring& a, const std::wstring& b);

}  // namespace kwq::platform
