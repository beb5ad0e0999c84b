// The system's text for a Windows error code. The program keeps Windows
// numbers only where they travel on the wire or appear in a text, so the
// table holds those codes with the texts Windows gives them.
#pragma once

#include <cstdint>
#include <string>

namespace kwq {

// Fills `text` (with its trailing "\r\n", as the system gives it) and returns
// true when the code is known; false otherwise.
bool systemErrorText(std::uint32_t code, std::wstring& text);

}  // namespace kwq
