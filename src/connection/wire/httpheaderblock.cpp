#include "connection/wire/httpheaderblock.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace kwq {
namespace {

bool isWordChar(unsigned char c) { return std::isalnum(c) || c == '_'; }
bool isSpaceChar(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isNameChar(unsigned char c) { return isWordChar(c) || c == '-'; }

// Where a leftmost pattern search finds `run+` followed by what `follows`
// accepts: the first run of `inRun` characters whose end `follows` accepts
// (a search starting inside a run reaches the same end, so each run is
// tried once). Its start and end, or nothing.
template <typename InRun, typename Follows>
std::optional<std::pair<std::size_t, std::size_t>> firstRunFollowedBy(const std::string& line, InRun inRun,
                                                                      Follows follows) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!inRun(static_cast<unsigned char>(line[i]))) continue;
        std::size_t end = i;
        while (end < line.size() && inRun(static_cast<unsigned char>(line[end]))) ++end;
        if (follows(end)) return std::make_pair(i, end);
        i = end;
    }
    return std::nullopt;
}

std::size_t skipSpace(const std::string& line, std::size_t at) {
    while (at < line.size() && isSpaceChar(static_cast<unsigned char>(line[at]))) ++at;
    return at;
}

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
    const auto method = firstRunFollowedBy(line, isWordChar, [&](std::size_t end) {
        return end < line.size() && isSpaceChar(static_cast<unsigned char>(line[end]));
    });
    if (!method) return std::nullopt;
    const std::size_t pathAt = line.find(path, method->second + 1);
    if (pathAt == std::string::npos) return std::nullopt;
    for (std::size_t i = pathAt + path.size(); i + 1 < line.size(); ++i)
        if (line[i] == ':' && std::isdigit(static_cast<unsigned char>(line[i + 1])))
            return line.substr(method->first, method->second - method->first);
    return std::nullopt;
}

// Whether a request line that is not ours still has the form of an HTTP
// request line: method SP request-target SP HTTP-version, the line's "\r"
// at most behind it. The method is a token, the target any run of visible
// bytes (those above 0x7E included).
bool isHttpRequestLine(const std::string& line) {
    static const std::string tokenSpecials = "!#$%&'*+-.^_`|~";
    const auto isToken = [](unsigned char c) {
        return std::isalnum(c) || tokenSpecials.find(static_cast<char>(c)) != std::string::npos;
    };
    const auto isTarget = [](unsigned char c) { return c > 0x20 && c != 0x7F; };
    std::size_t end = line.size();
    if (end > 0 && line[end - 1] == '\r') --end;
    std::size_t i = 0;
    while (i < end && isToken(static_cast<unsigned char>(line[i]))) ++i;
    if (i == 0 || i == end || line[i] != ' ') return false;
    const std::size_t targetStart = ++i;
    while (i < end && isTarget(static_cast<unsigned char>(line[i]))) ++i;
    if (i == targetStart || i == end || line[i] != ' ') return false;
    ++i;
    static const std::string version = "HTTP/";
    return end - i == version.size() + 3 && line.compare(i, version.size(), version) == 0 &&
           std::isdigit(static_cast<unsigned char>(line[i + 5])) && line[i + 6] == '.' &&
           std::isdigit(static_cast<unsigned char>(line[i + 7]));
}

// A header line as the Perl pattern ([\w-]+)\s*[:]\s*(.*) searched anywhere
// in it takes it: the first run of name characters followed by optional
// white space and a colon is the name; the value is what follows the colon
// and the white space behind it, a trailing "\r" included. False when no
// run is followed so.
bool splitHeaderLine(const std::string& line, std::string& name, std::string& value) {
    const auto run = firstRunFollowedBy(line, isNameChar, [&](std::size_t end) {
        const std::size_t colon = skipSpace(line, end);
        return colon < line.size() && line[colon] == ':';
    });
    if (!run) return false;
    name = line.substr(run->first, run->second - run->first);
    value = line.substr(skipSpace(line, line.find(':', run->second) + 1));
    return true;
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
            if (first) {
                // An empty request: its own terminating empty line, when it
                // follows, belongs to it.
                block.requestLine = HeaderBlock::RequestLine::Empty;
                if (size - pos >= 2 && text[pos] == '\r' && text[pos + 1] == '\n') block.consumed = pos + 2;
            }
            return block;
        }
        if (first) {
            first = false;
            auto method = requestLineMethod(line);
            if (!method) {
                block.requestLine = isHttpRequestLine(line) ? HeaderBlock::RequestLine::NotFound
                                                            : HeaderBlock::RequestLine::Malformed;
                continue;
            }
            block.requestLine = HeaderBlock::RequestLine::Matched;
            block.method = std::move(*method);
            continue;
        }
        if (line.empty()) return block;
        // The header lines of a request that is not ours are passed over.
        if (block.requestLine != HeaderBlock::RequestLine::Matched) continue;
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
