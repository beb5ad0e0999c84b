// The HTTP request header blocks that a gateway connection reads: the bound
// check applied while bytes arrive, and the line parser. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kwq {

enum class HeaderBlockScan {
    Incomplete,  // no "\r\n\r\n" yet and within the bounds: read more
    Complete,    // the buffer holds "\r\n\r\n" within the bounds
    TooLarge,    // the block, or one of its lines, is over its bound
};

// Looks for the end of a header block ("\r\n\r\n") in the buffered bytes.
// A block may be at most maxBlock bytes (its terminator included) and each
// of its lines at most maxLine bytes (without the line feed). Checked as
// bytes arrive: an unterminated block fails as soon as it is over a bound.
HeaderBlockScan scanHeaderBlock(const std::uint8_t* data, std::size_t size, std::size_t maxBlock,
                                std::size_t maxLine);

struct HeaderBlock {
    enum class RequestLine {
        Matched,  // the request line names /rpc/rpcproxy.dll?host:port
        Empty,    // the first line was a lone "\r"
        NotFound, // the request line did not match: answered with 404
    };
    RequestLine requestLine = RequestLine::NotFound;
    std::string method;                        // group 1 of a matched request line
    std::optional<std::int32_t> contentLength; // last Content-Length header of the block
    std::optional<std::string> authorization;  // last Authorization header (with its "\r")
    std::size_t consumed = 0;                  // bytes of the lines read; the rest stays buffered
};

// Reads lines (each up to its line feed, a carriage return kept) from the
// start of the buffer: the request line, then header lines until a line
// that is exactly "\r", an empty line or the end of the bytes. A request
// line that does not match ends the block at once (no header line is read).
HeaderBlock parseHeaderBlock(const std::uint8_t* data, std::size_t size);

// A header value as a signed decimal number the way C's atoi reads it:
// leading white space and a sign, digits up to the first other character,
// 0 without digits, clamped to the 32-bit range.
std::int32_t parseDecimalValue(const std::string& value);

}  // namespace kwq
