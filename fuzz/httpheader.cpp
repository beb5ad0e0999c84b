// The HTTP request header block a peer sends before it is authenticated:
// the bound check as bytes arrive, the line parser and the Content-Length
// value.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/regex.hpp>

#include "connection/wire/httpheaderblock.h"
#include "fuzzutil.h"

using kwq::HeaderBlock;
using kwq::HeaderBlockScan;

namespace {

// What C's strtoll gives, clamped to 32 bits: the reading parseDecimalValue promises.
std::int32_t referenceDecimal(const std::string& text) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The request-line pattern as the parser states it; its quick pre-check
// must never turn away a line that the pattern matches.
const boost::regex& requestLinePattern() {
    static const boost::regex pattern("(\\w+)\\s+(.*)?[/]rpc[/]rpcproxy[.]dll[?](.*)[:](\\d+).*");
    return pattern;
}

// An HTTP request line (method token, target, version), its "\r" at most
// behind it: what tells a request that is not ours from junk.
const boost::regex& httpRequestLinePattern() {
    static const boost::regex pattern("[!#$%&'*+.^_`|~0-9A-Za-z-]+ [^\\x00-\\x20\\x7f]+ HTTP/[0-9][.][0-9]\r?");
    return pattern;
}

// Where the first "\r\n\r\n" ends, or 0 without one.
std::size_t terminatorEnd(const std::uint8_t* data, std::size_t size) {
    static const char kEnd[] = "\r\n\r\n";
    for (std::size_t i = 0; i + 4 <= size; ++i)
        if (std::memcmp(data + i, kEnd, 4) == 0) return i + 4;
    return 0;
}

bool containsTerminator(const std::uint8_t* data, std::size_t size) { return terminatorEnd(data, size) != 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kwq::fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The gateway's own bounds, and small ones that the fuzzer can cross.
    for (const auto& [maxBlock, maxLine] : {std::pair<std::size_t, std::size_t>{16384, 8192}, {64, 16}, {0, 0}}) {
        const auto scan = kwq::scanHeaderBlock(data, size, maxBlock, maxLine);
        if (scan == HeaderBlockScan::Complete) FUZZ_CHECK(containsTerminator(data, size));
        if (!containsTerminator(data, size)) FUZZ_CHECK(scan != HeaderBlockScan::Complete);
    }

    const HeaderBlock block = kwq::parseHeaderBlock(data, size);
    FUZZ_CHECK(block.consumed <= size);
    if (block.requestLine != HeaderBlock::RequestLine::Matched) {
        FUZZ_CHECK(!block.contentLength && !block.authorization);
    }

    // Requests one behind the other, cut as the connection cuts them: each
    // complete block moves on by at least one byte and never past its
    // terminator, and parsing the rest alone gives what parsing it behind
    // the blocks before gave.
    std::size_t at = 0;
    while (at < size && kwq::scanHeaderBlock(data + at, size - at, 16384, 8192) == HeaderBlockScan::Complete) {
        const HeaderBlock next = kwq::parseHeaderBlock(data + at, size - at);
        FUZZ_CHECK(next.consumed >= 1);
        FUZZ_CHECK(next.consumed <= terminatorEnd(data + at, size - at));
        const HeaderBlock alone = kwq::parseHeaderBlock(data + at, next.consumed);
        FUZZ_CHECK(alone.requestLine == next.requestLine && alone.method == next.method &&
                   alone.authorization == next.authorization && alone.contentLength == next.contentLength);
        at += next.consumed;
    }

    // The first line against the pattern itself (short lines only: the
    // pattern backtracks heavily on long ones).
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::string firstLine = all.substr(0, all.find('\n'));
    if (firstLine.size() <= 256 && firstLine != "\r") {
        boost::smatch match;
        const bool matches = boost::regex_search(firstLine, match, requestLinePattern());
        FUZZ_CHECK(matches == (block.requestLine == HeaderBlock::RequestLine::Matched));
        if (matches) FUZZ_CHECK(block.method == match[1].str());
        if (!matches) {
            const bool httpLine = boost::regex_match(firstLine, httpRequestLinePattern());
            FUZZ_CHECK(block.requestLine == (httpLine ? HeaderBlock::RequestLine::NotFound
                                                      : HeaderBlock::RequestLine::Malformed));
        }
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(kwq::parseDecimalValue(text) == referenceDecimal(text));
    return 0;
}
