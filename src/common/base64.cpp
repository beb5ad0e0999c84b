/*
 * Encodes bytes to standard Base64 and decodes it back. Encoding turns each group of three bytes
 * into four characters and pads the last group with '='. Decoding maps characters through
 * base64Value and rebuilds the bytes from each group of four.
 */
#include "common/base64.h"

namespace kwq {

const std::string base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// The index of c in base64Alphabet, or -1 for '=' and for any other character.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::uint8_t* data, std::uint32_t length) {
    std::string out;
    // Four characters for each started group of three bytes, which is the exact output length.
    out.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
    std::uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint8_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        out.push_back(base64Alphabet[b0 >> 2]);
        out.push_back(base64Alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(base64Alphabet[((b1 & 15) << 2) | (b2 >> 6)]);
        out.push_back(base64Alphabet[b2 & 63]);
    }
    // rest is 0, 1 or 2. For "Ma" (77, 97) the tail gives the indices 19, 22 and 4, so the result
    // is "TWE=": one '=' for two bytes, two for one.
    const std::uint32_t rest = length - i;
    if (rest > 0) {
        const std::uint8_t b0 = data[i];
        const std::uint8_t b1 = rest > 1 ? data[i + 1] : 0;
        out.push_back(base64Alphabet[b0 >> 2]);
        out.push_back(base64Alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        if (rest == 2) out.push_back(base64Alphabet[(b1 & 15) << 2]);
        out.append(3 - rest, '=');
    }
    return out;
}

std::vector<std::uint8_t> base64Decode(const std::string& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    int group[4];
    int count = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) break;  // '=' or a foreign character ends the data
        group[count++] = v;
        if (count == 4) {
            out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<std::uint8_t>(((group[1] & 15) << 4) | (group[2] >> 2)));
            out.push_back(static_cast<std::uint8_t>(((group[2] & 3) << 6) | group[3]));
            count = 0;
        }
    }
    // A final group of i characters gives i - 1 bytes.
    if (count >= 2) out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
    if (count == 3) out.push_back(static_cast<std::uint8_t>(((group[1] & 15) << 4) | (group[2] >> 2)));
    return out;
}

}  // namespace kwq
