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
        Empty,     // the first line was a lone "\r": no request, passed over
        NotFound,  // an HTTP request line that is not ours: answered with 404
        Malformed, // no HTTP request line at all: answered with 400, and the connection ends
    };
    RequestLine requestLine = RequestLine::NotFound;
    std::string method;                        // group 1 of a matched request line
    std::optional<std::int32_t> contentLength; // last Content-Length header of the block
    std::optional<std::string> authorization;  // last Authorization header (with its "\r")
    std::size_t consumed = 0;                  // bytes of the block; the next request starts behind them
};

// Reads lines (each up to its line feed, a carriage return kept) from the
// start of the buffer: the request line, then header lines until a line
// that is exactly "\r", an empty line or the end of the bytes. A request
// line that does not match is NotFound when it has the form of an HTTP
// request line (a method token, one space, a target without white space,
// one space, "HTTP/" digit "." digit, then at most a "\r"), else
// Malformed. The header lines of a request line that does not match are
// passed over unread, so that `consumed` always covers the whole block. A first line that is
// exactly "\r" is an empty request of its own: "\r\n", or "\r\n\r\n" with
// the empty line that ends it. Requests sent one behind the other (HTTP
// pipelining) are cut apart by `consumed`: the gateway's requests carry no
// body (the Content-Length of an RPC over HTTP request is the size of the
// channel it opens, MS-RPCH 2.1.2.1), so the next request starts right
// behind the block. Called on a buffer that holds at least one whole block
// (scanHeaderBlock), `consumed` is at least 1 and ends at or before the
// first "\r\n\r\n".
HeaderBlock parseHeaderBlock(const std::uint8_t* data, std::size_t size);

// A header value as a signed decimal number the way C's atoi reads it:
// leading white space and a sign, digits up to the first other character,
// 0 without digits, clamped to the 32-bit range.
std::int32_t parseDecimalValue(const std::string& value);

}  // namespace kwq
