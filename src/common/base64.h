// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwq {

extern const std::string base64Alphabet;

std::string base64Encode(const std::uint8_t* data, std::uint32_t length);
inline std::string base64Encode(const std::vector<std::uint8_t>& data) {
    return base64Encode(data.data(), static_cast<std::uint32_t>(data.size()));
}

// Never fails: decoding stops quietly at '=' or at the first character
// outside the alphabet, and what came before is returned.
std::vector<std::uint8_t> base64Decode(const std::string& text);

}  // namespace kwq
