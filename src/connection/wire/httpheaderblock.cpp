#include "connection/wire/httpheaderblock.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

namespace kwq {
namespace {

bool isWordChar(unsigned char c) { return std::isalnum(c) || c == '_'; }
bool isSpaceChar(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The request line is taken as the Perl pattern
//   (\w+)\s+(.*)?[/]rpc[/]rpcproxy[.]dll[?](.*)[:](\d+).*
// searched anywhere in the line ("." also matching "\r") would take it, in
// one pass and without the pattern: a search with it backtracks heavily
// (a long line of "a a a ..." costs the better part of a second) and costs
// microseconds on every request even when it matches. A match needs a run
// of word characters followed by white space (the method: the first such
// run, as the leftmost match takes it), then "/rpc/rpcproxy.dll?"
// somewhere behind that white space, then a ':' followed by a digit
// somewhere behind that. The method, or nothing when the line does not match.
std::optional<std::string> requestLineMethod(const std::string& line) {
    static const std::string path = "/rpc/rpcproxy.dll?";
    std::size_t methodStart = 0;
    std::size_t methodEnd = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!isWordChar(static_cast<unsigned char>(line[i]))) continue;
        std::size_t end = i;
        while (end < line.size() && isWordChar(static_cast<unsigned char>(line[end]))) ++end;
        if (end < line.size() && isSpaceChar(static_cast<unsigned char>(line[end]))) {
            methodStart = i;
            methodEnd = end;
            break;
        }
        i = end;
    }
    if (methodEnd == std::string::npos) return std::nullopt;
    const std::size_t pathAt = line.find(path, methodEnd + 1);
    if (pathAt == std::string::npos) return std::nullopt;
    for (std::size_t i = pathAt + path.size(); i + 1 < line.size(); ++i)
        if (line[i] == ':' && std::isdigit(static_cast<unsigned char>(line[i + 1])))
            return line.substr(methodStart, methodEnd - methodStart);
    return std::nullopt;
}

bool isNameChar(unsigned char c) { return isWordChar(c) || c == '-'; }

// A header line as the Perl pattern ([\w-]+)\s*[:]\s*(.*) searched anywhere
// in it takes it: the first run of name characters followed by optional
// white space and a colon is the name; the value is what follows the colon
// and the white space behind it, a trailing "\r" included. False when no
// run is followed so.
bool splitHeaderLine(const std::string& line, std::string& name, std::string& value) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!isNameChar(static_cast<unsigned char>(line[i]))) continue;
        std::size_t end = i;
        while (end < line.size() && isNameChar(static_cast<unsigned char>(line[end]))) ++end;
        std::size_t colon = end;
        while (colon < line.size() && isSpaceChar(static_cast<unsigned char>(line[colon]))) ++colon;
        if (colon < line.size() && line[colon] == ':') {
            std::size_t valueStart = colon + 1;
            while (valueStart < line.size() && isSpaceChar(static_cast<unsigned char>(line[valueStart]))) ++valueStart;
            name = line.substr(i, end - i);
            value = line.substr(valueStart);
            return true;
        }
        i = end;
    }
    return false;
}

}  // namespace

HeaderBlockScan scanHeaderBlock(const std::uint8_t* data, std::size_t size, std::size_t maxBlock,
                                std::size_t maxLine) {
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') continue;
        if (i - lineStart > maxLine) return HeaderBlockScan::TooLarge;
        lineStart = i + 1;
        if (i >= 3 && std::memcmp(data + i - 3, "\r\n\r\n", 4) == 0)
            return i + 1 > maxBlock ? HeaderBlockScan::TooLarge : HeaderBlockScan::Complete;
    }
    if (size - lineStart > maxLine || size >= maxBlock) return HeaderBlockScan::TooLarge;
    return HeaderBlockScan::Incomplete;
}

HeaderBlock parseHeaderBlock(const std::uint8_t* data, std::size_t size) {
    HeaderBlock block;
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t pos = 0;
    bool first = true;
    for (;;) {
        // One line, without its line feed; at the end of the bytes an empty one.
        std::size_t end = pos;
        while (end < size && text[end] != '\n') ++end;
        const std::string line(text + pos, end - pos);
        pos = end < size ? end + 1 : size;
        block.consumed = pos;

        if (line == "\r") {
            if (first) block.requestLine = HeaderBlock::RequestLine::Empty;
            return block;
        }
        if (first) {
            first = false;
            auto method = requestLineMethod(line);
            if (!method) {
                block.requestLine = HeaderBlock::RequestLine::NotFound;
                return block;
            }
            block.requestLine = HeaderBlock::RequestLine::Matched;
            block.method = std::move(*method);
            continue;
        }
        if (line.empty()) return block;
        std::string name, value;
        if (!splitHeaderLine(line, name, value)) continue;
        if (boost::algorithm::iequals(name, "Content-Length"))
            block.contentLength = parseDecimalValue(value);
        else if (boost::algorithm::iequals(name, "Authorization"))
            block.authorization = std::move(value);
    }
}

std::int32_t parseDecimalValue(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    // Accumulate with saturation just beyond the 32-bit range.
    constexpr std::int64_t limit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        magnitude = magnitude * 10 + (value[i] - '0');
        if (magnitude > limit) magnitude = limit;
    }
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (signedValue < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(signedValue);
}

}  // namespace kwq
