#include "connection/wire/httpheaderblock.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>
#include <cctype>
#include <cstring>
#include <limits>

namespace kwq {
namespace {

// Perl syntax, default options: case-sensitive, "." also matches "\r";
// both are searched anywhere in a line.
const boost::regex& requestLinePattern() {
    static const boost::regex pattern("(\\w+)\\s+(.*)?[/]rpc[/]rpcproxy[.]dll[?](.*)[:](\\d+).*");
    return pattern;
}

bool isWordChar(unsigned char c) { return std::isalnum(c) || c == '_'; }
bool isSpaceChar(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the request-line pattern can match `line`, in one pass, and the
// method it would capture. The pattern searched anywhere backtracks
// heavily on long lines that do not match (a line of "a a a ..." costs the
// better part of a second), so it only runs on lines that this check has
// found to match. A match needs a run of word characters followed by white
// space (the method: the first such run, as the leftmost match takes it),
// then "/rpc/rpcproxy.dll?" somewhere behind that white space, then a ':'
// followed by a digit somewhere behind that.
bool requestLineCanMatch(const std::string& line) {
    static const std::string path = "/rpc/rpcproxy.dll?";
    std::size_t methodEnd = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!isWordChar(static_cast<unsigned char>(line[i]))) continue;
        std::size_t end = i;
        while (end < line.size() && isWordChar(static_cast<unsigned char>(line[end]))) ++end;
        if (end < line.size() && isSpaceChar(static_cast<unsigned char>(line[end]))) {
            methodEnd = end;
            break;
        }
        i = end;
    }
    if (methodEnd == std::string::npos) return false;
    const std::size_t pathAt = line.find(path, methodEnd + 1);
    if (pathAt == std::string::npos) return false;
    for (std::size_t i = pathAt + path.size(); i + 1 < line.size(); ++i)
        if (line[i] == ':' && std::isdigit(static_cast<unsigned char>(line[i + 1]))) return true;
    return false;
}

const boost::regex& headerLinePattern() {
    static const boost::regex pattern("([\\w-]+)\\s*[:]\\s*(.*)");
    return pattern;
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
        boost::smatch match;
        if (first) {
            first = false;
            if (!requestLineCanMatch(line) || !boost::regex_search(line, match, requestLinePattern())) {
                block.requestLine = HeaderBlock::RequestLine::NotFound;
                return block;
            }
            block.requestLine = HeaderBlock::RequestLine::Matched;
            block.method = match[1].str();
            continue;
        }
        if (line.empty()) return block;
        if (!boost::regex_search(line, match, headerLinePattern())) continue;
        const std::string name = match[1].str();
        if (boost::algorithm::iequals(name, "Content-Length"))
            block.contentLength = parseDecimalValue(match[2].str());
        else if (boost::algorithm::iequals(name, "Authorization"))
            block.authorization = match[2].str();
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
