// Hex text <-> bytes for the test vectors and the account store.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kwq::testutil {

// Reads hex digits of either case, two per byte with the high nibble first, so "0a 1B" gives
// {0x0a, 0x1b}. Spaces and newlines are skipped, even between the two digits of a byte, and any
// other character throws. A digit left over at the end also throws.
inline std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n') continue;
        else throw std::invalid_argument("not hex");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex");
    return out;
}

// Writes each byte as two lowercase digits, high nibble first, so {0xab, 0x01} gives "ab01"; an
// empty container gives "".
template <typename Container>
std::string hex(const Container& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Copies the raw range into a vector so the container form does the work.
inline std::string hex(const std::uint8_t* data, std::size_t size) {
    return hex(std::vector<std::uint8_t>(data, data + size));
}

}  // namespace kwq::testutil
