// A name or text that a peer or an administrator supplied, as a log line
// shows it: control characters as '?' (so that it cannot begin a line of
// its own), and at most kLoggedTextLimit characters; a longer one is cut
// and says so with its length: "xxxx... (20000 characters, cut)".
#pragma once

#include <cstddef>
#include <string>

namespace kwq {

constexpr std::size_t kLoggedTextLimit = 256;

std::string loggedText(const std::wstring& text);
// The same for UTF-8 text.
std::string loggedTextUtf8(const std::string& text);

}  // namespace kwq
