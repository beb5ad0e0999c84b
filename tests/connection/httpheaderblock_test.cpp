/*
 * Checks the HTTP header-block code. scanHeaderBlock decides whether a buffer holds a whole block
 * within its size bounds. parseHeaderBlock classifies the request line, reads the Authorization
 * and Content-Length header lines and reports how many bytes the block took. Several tests compare
 * the parser with boost::regex patterns on random lines built from the pieces that decide a match,
 * so the hand-written checks must agree with those patterns byte for byte. Others check that
 * requests lying one behind the other in a buffer are each cut at their own end.
 */
#include "connection/wire/httpheaderblock.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>
#include <climits>
#include <random>
#include <string>

namespace kwq {
namespace {

// Parses the text as raw bytes without scanning it first; callers pass a complete block.
HeaderBlock parse(const std::string& text) {
    return parseHeaderBlock(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(HeaderBlock, RequestLines) {
    using RL = HeaderBlock::RequestLine;
    struct Case {
        const char* line;
        RL expected;
        // The method captured from the line; empty whenever the line did not match.
        const char* method;
    } cases[] = {
        {"RPC_IN_DATA /rpc/rpcproxy.dll?host:3388 HTTP/1.1\r\n", RL::Matched, "RPC_IN_DATA"},
        {"RPC_OUT_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\n", RL::Matched, "RPC_OUT_DATA"},
        {"RPC_IN_DATA https://gw.example/rpc/rpcproxy.dll?h:1 HTTP/1.1\r\n", RL::Matched, "RPC_IN_DATA"},
        {"RPC_IN_DATA /RPC/RpcProxy.dll?host:3388 HTTP/1.1\r\n", RL::NotFound, ""},
        {"RPC_IN_DATA /rpc/rpcproxy.dll?host HTTP/1.1\r\n", RL::NotFound, ""},
        {"RPC_IN_DATA /rpc/rpcproxy.dll?host: HTTP/1.1\r\n", RL::NotFound, ""},
        {"GET / HTTP/1.1\r\n", RL::NotFound, ""},
        {"OPTIONS * HTTP/1.0\n", RL::NotFound, ""},
        {"M-SEARCH /a?b=%20\xe9 HTTP/9.9\r\n", RL::NotFound, ""},
        // Lines that are no HTTP request line at all.
        {"X\r\n", RL::Malformed, ""},
        {"GET /\r\n", RL::Malformed, ""},
        {"GET / HTTP/1.1 extra\r\n", RL::Malformed, ""},
        {"GET  / HTTP/1.1\r\n", RL::Malformed, ""},
        {"GET / HTTP/1.1\r\r\n", RL::Malformed, ""},
        {"GET\t/ HTTP/1.1\r\n", RL::Malformed, ""},
        {"G(T / HTTP/1.1\r\n", RL::Malformed, ""},
        {"GET / HTTP/11\r\n", RL::Malformed, ""},
        {"GET / http/1.1\r\n", RL::Malformed, ""},
        {" GET / HTTP/1.1\r\n", RL::Malformed, ""},
        // Searched, not anchored: non-word characters before the method are
        // skipped, word characters directly before it become part of it.
        {"  \t!!RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\n", RL::Matched, "RPC_IN_DATA"},
        {"xyzRPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\n", RL::Matched, "xyzRPC_IN_DATA"},
        {"\r\n", RL::Empty, ""},
        {"\n", RL::Malformed, ""},  // an empty first line is searched like any other
    };
    for (const auto& c : cases) {
        // Each line gets a Host header and the empty line, so the block is complete and only the
        // request line decides the result.
        const HeaderBlock block = parse(std::string(c.line) + "Host: x\r\n\r\n");
        EXPECT_EQ(block.requestLine, c.expected) << c.line;
        EXPECT_EQ(block.method, c.method) << c.line;
    }
}

// The one-pass check in front of the request-line pattern must decide as
// the pattern itself does: random lines made of the pieces that matter are
// parsed both ways.
TEST(HeaderBlock, RequestLineDecisionEqualsThePattern) {
    // The pattern needs a word method, whitespace, the case-sensitive path /rpc/rpcproxy.dll?, and
    // a colon followed by digits; regex_search may find it anywhere in the line.
    const boost::regex pattern("(\\w+)\\s+(.*)?[/]rpc[/]rpcproxy[.]dll[?](.*)[:](\\d+).*");
    const char* pieces[] = {"RPC_IN_DATA", "a", "_", "9", " ", "\t", "\r", "\v", "!", "/", ":", "3",
                            "/rpc/rpcproxy.dll?", "/rpc/rpcproxy.dll", "rpc", "?", "-", "\xe9", std::string(1, '\0').c_str()};
    // A fixed seed makes every run build the same lines, so a failing line can be reproduced.
    std::mt19937 random(20261214);
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        const int count = static_cast<int>(random() % 9);
        for (int i = 0; i < count; ++i) {
            const std::size_t which = random() % (sizeof pieces / sizeof pieces[0]);
            // The last index stands for one NUL byte and is appended as a one-byte std::string,
            // since appending it as a C string would add nothing.
            line += which + 1 == sizeof pieces / sizeof pieces[0] ? std::string(1, '\0') : std::string(pieces[which]);
        }
        boost::smatch match;
        const bool expected = boost::regex_search(line, match, pattern);
        // A bare line feed ends the random line, and the CRLF behind it is the empty line that
        // ends the block.
        const HeaderBlock block = parse(line + "\n\r\n");
        ASSERT_EQ(block.requestLine == HeaderBlock::RequestLine::Matched, expected) << '"' << line << '"';
        // On a match, the parser's method must equal the pattern's first group, including any word
        // characters that run into it.
        if (expected) ASSERT_EQ(block.method, match[1].str()) << '"' << line << '"';
    }
}

// A header line is split as the pattern ([\w-]+)\s*[:]\s*(.*) searched in it
// splits it: random lines made of the pieces that matter, behind a request
// line that matches, give the Authorization and Content-Length values the
// pattern's name and value give.
TEST(HeaderBlock, HeaderLineSplitEqualsThePattern) {
    const boost::regex pattern("([\\w-]+)\\s*[:]\\s*(.*)");
    const std::string pieces[] = {"Authorization", "authorization", "Content-Length", "X-Auth", "-", "_", "9",
                                  "12", " ",  "\t", "\r", "\v", ":", "!", "NTLM", "\xe9", std::string(1, '\0')};
    std::mt19937 random(20261215);
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        const int count = static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) line += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        // An empty line or a lone carriage return would itself end the block, so it is no header
        // line to compare.
        if (line.empty() || line == "\r") continue;  // the end of the block
        boost::smatch match;
        std::optional<std::string> authorization;
        std::optional<std::int32_t> contentLength;
        if (boost::regex_search(line, match, pattern)) {
            if (boost::algorithm::iequals(match[1].str(), "Authorization")) authorization = match[2].str();
            if (boost::algorithm::iequals(match[1].str(), "Content-Length"))
                contentLength = parseDecimalValue(match[2].str());
        }
        // The request line matches, so the header lines are read; an unmatched one would leave
        // them unread and both values empty.
        const HeaderBlock block = parse("RPC_IN_DATA /rpc/rpcproxy.dll?gw:3388 HTTP/1.1\n" + line + "\n\r\n");
        ASSERT_EQ(block.requestLine, HeaderBlock::RequestLine::Matched);
        ASSERT_EQ(block.authorization, authorization) << '"' << line << '"';
        ASSERT_EQ(block.contentLength, contentLength) << '"' << line << '"';
    }
}

// Long lines that cannot match are refused without running the pattern.
TEST(HeaderBlock, LongLinesThatCannotMatch) {
    std::string words;
    // Four thousand "a " pairs give an 8000-byte run of words and spaces.
    for (int i = 0; i < 4000; ++i) words += "a ";
    const std::string lines[] = {
        words,
        "a " + words + "/rpc/rpcproxy.dll?" + words,
        "a /rpc/rpcproxy.dll?" + words + ":x",
    };
    for (const auto& line : lines)
        EXPECT_EQ(parse(line + "\r\n\r\n").requestLine, HeaderBlock::RequestLine::Malformed) << line.size();
    // With ":1" at the end, the same long line does match, and the method is its first word.
    EXPECT_EQ(parse("a " + words + "/rpc/rpcproxy.dll?" + words + ":1\r\n\r\n").method, "a");
}

// The header lines of an unmatched request are not read, but they are part
// of its block: the next request starts behind them.
TEST(HeaderBlock, NotFoundReadsNoHeaderLine) {
    const std::string text = "GET / HTTP/1.1\r\nAuthorization: NTLM abc\r\nContent-Length: 5\r\n\r\n";
    const HeaderBlock block = parse(text + "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(block.requestLine, HeaderBlock::RequestLine::NotFound);
    EXPECT_FALSE(block.authorization);
    EXPECT_FALSE(block.contentLength);
    // consumed ends at the empty line, so the RPC_IN_DATA request behind it is left for the next
    // parse.
    EXPECT_EQ(block.consumed, text.size());
}

// Requests sent one behind the other in one buffer: each block is cut off
// whole, with what it says, and the next one starts right behind it, as
// the connection takes them (scan, parse, drop `consumed`).
TEST(HeaderBlock, RequestsOneBehindTheOther) {
    using RL = HeaderBlock::RequestLine;
    struct Block {
        const char* what;
        std::string text;
        RL requestLine;
        std::string method;
        std::optional<std::string> authorization;
        std::optional<std::int32_t> contentLength;
    };
    const std::vector<Block> blocks = {
        {"plain", "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\nHost: gw\r\n\r\n", RL::Matched, "RPC_IN_DATA",
         std::nullopt, std::nullopt},
        {"with credentials", "RPC_OUT_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\nContent-Length: 0\r\n"
                             "Authorization: NTLM abc\r\n\r\n",
         RL::Matched, "RPC_OUT_DATA", std::string("NTLM abc\r"), 0},
        {"not ours, with header lines", "GET / HTTP/1.1\r\nAuthorization: NTLM x\r\nContent-Length: 9\r\n\r\n",
         RL::NotFound, "", std::nullopt, std::nullopt},
        {"not ours, alone", "GET / HTTP/1.1\r\n\r\n", RL::NotFound, "", std::nullopt, std::nullopt},
        {"empty request with its end", "\r\n\r\n", RL::Empty, "", std::nullopt, std::nullopt},
        // An empty first line is no request line; the lines behind it are
        // its header lines.
        {"bare line feed first", "\nGET / HTTP/1.1\r\n\r\n", RL::Malformed, "", std::nullopt, std::nullopt},
        {"junk with header lines", "X\r\nAuthorization: NTLM x\r\n\r\n", RL::Malformed, "", std::nullopt,
         std::nullopt},
        {"empty request without its end", "\r\n", RL::Empty, "", std::nullopt, std::nullopt},
        {"ended by a bare line feed", "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\nContent-Length: 3\n\n",
         RL::Matched, "RPC_IN_DATA", std::nullopt, 3},
        {"last", "RPC_IN_DATA /rpc/rpcproxy.dll?h:2 HTTP/1.1\r\nAuthorization: NTLM def\r\n\r\n", RL::Matched,
         "RPC_IN_DATA", std::string("NTLM def\r"), std::nullopt},
    };
    // Each row's block as it is cut, whatever comes behind it.
    std::string all;
    for (const auto& b : blocks) all += b.text;
    std::size_t at = 0;
    for (const auto& b : blocks) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(all.data()) + at;
        // The bounds of 16384 for the block and 8192 for a line are far above these blocks, so
        // Complete here depends only on each block's end being present.
        ASSERT_EQ(scanHeaderBlock(data, all.size() - at, 16384, 8192), HeaderBlockScan::Complete) << b.what;
        const HeaderBlock block = parseHeaderBlock(data, all.size() - at);
        EXPECT_EQ(block.requestLine, b.requestLine) << b.what;
        EXPECT_EQ(block.method, b.method) << b.what;
        EXPECT_EQ(block.authorization, b.authorization) << b.what;
        EXPECT_EQ(block.contentLength, b.contentLength) << b.what;
        // Asserted because a wrong consumed would misalign every later block.
        ASSERT_EQ(block.consumed, b.text.size()) << b.what;
        at += block.consumed;
    }
    // The blocks together cover the buffer, with no byte left over or read twice.
    EXPECT_EQ(at, all.size());

    // Two hundred requests in one buffer give two hundred blocks, each cut
    // at its own end.
    const std::string one = blocks[0].text;
    std::string many;
    for (int i = 0; i < 200; ++i) many += one;
    at = 0;
    int count = 0;
    while (at < many.size()) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(many.data()) + at;
        ASSERT_EQ(scanHeaderBlock(data, many.size() - at, 16384, 8192), HeaderBlockScan::Complete) << count;
        const HeaderBlock block = parseHeaderBlock(data, many.size() - at);
        // Each repeat of the plain request is cut at exactly its own length and never runs into
        // the next.
        ASSERT_EQ(block.consumed, one.size()) << count;
        EXPECT_EQ(block.requestLine, RL::Matched) << count;
        at += block.consumed;
        ++count;
    }
    EXPECT_EQ(count, 200);
}

TEST(HeaderBlock, HeaderLines) {
    struct Case {
        const char* line;
        std::optional<std::int32_t> contentLength;
        std::optional<std::string> authorization;
    } cases[] = {
        {"Authorization: NTLM abc\r\n", std::nullopt, std::string("NTLM abc\r")},
        {"authorization:NTLM abc\r\n", std::nullopt, std::string("NTLM abc\r")},
        {"AUTHORIZATION  :   Negotiate  x\r\n", std::nullopt, std::string("Negotiate  x\r")},
        {"Authorization:\r\n", std::nullopt, std::string("")},  // an empty value empties it
        {"X-Authorization: NTLM abc\r\n", std::nullopt, std::nullopt},
        {"Authorization NTLM abc\r\n", std::nullopt, std::nullopt},  // no colon: ignored
        {"Content-Length: 76\r\n", 76, std::nullopt},
        {"content-length: 1073741824\r\n", 1073741824, std::nullopt},
        {"Content-Length:   -5\r\n", -5, std::nullopt},
        {"Content-Length: +17abc\r\n", 17, std::nullopt},
        {"Content-Length: abc\r\n", 0, std::nullopt},
        {"Content-Length: 99999999999999999999\r\n", INT32_MAX, std::nullopt},
        {"Content-Length: -99999999999\r\n", INT32_MIN, std::nullopt},
    };
    for (const auto& c : cases) {
        const HeaderBlock block = parse(std::string("RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\n") + c.line + "\r\n");
        // Values keep a trailing carriage return because lines end at the line feed, as in "NTLM
        // abc\r". An empty value becomes "" because the whitespace after the colon takes the lone
        // "\r". Content-Length takes an optional sign and the leading digits and stops at other
        // text. It gives 0 with no digits and clamps to the int32 range.
        EXPECT_EQ(block.contentLength, c.contentLength) << c.line;
        EXPECT_EQ(block.authorization, c.authorization) << c.line;
    }
}

TEST(HeaderBlock, TheBlockEndsAtTheFirstEmptyLine) {
    const std::string head = "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\nContent-Length: 3\n\n";
    const std::string rest = "Authorization: NTLM x\r\n\r\nPDU";
    const HeaderBlock block = parse(head + rest);
    EXPECT_EQ(block.contentLength, 3);
    EXPECT_FALSE(block.authorization);
    // The block ends at the first empty line, here a bare line feed, so the Authorization line and
    // the PDU bytes behind it are neither read nor consumed.
    EXPECT_EQ(block.consumed, head.size());

    const std::string crlf = "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\n\r\n";
    // Binary bytes right after the block's end do not change where it is cut.
    EXPECT_EQ(parse(crlf + "\x05\x00\x14").consumed, crlf.size());
}

TEST(HeaderBlock, ScanBounds) {
    const std::size_t block = 100, line = 40;
    struct Case {
        const char* what;
        std::string text;
        HeaderBlockScan expected;
    } cases[] = {
        {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", HeaderBlockScan::Incomplete},
        {"complete, bytes behind", "GET / HTTP/1.1\r\n\r\nabc", HeaderBlockScan::Complete},
        {"line exactly at the bound", std::string(39, 'a') + "\r\n\r\n", HeaderBlockScan::Complete},
        {"line one over", std::string(40, 'a') + "\r\n\r\n", HeaderBlockScan::TooLarge},
        {"unterminated line over", std::string(41, 'a'), HeaderBlockScan::TooLarge},
        {"unterminated block at the bound", std::string(100, '\n'), HeaderBlockScan::TooLarge},
        {"long line behind the block", "A\r\n\r\n" + std::string(500, 'x'), HeaderBlockScan::Complete},
    };
    for (const auto& c : cases) {
        // The line bound of 40 counts a line's bytes before its line feed, carriage return
        // included: 39 letters plus "\r" make 40 and pass, while 40 letters make 41 and fail. An
        // unterminated run over the bound fails at once, and bytes after the block's end are not
        // measured.
        EXPECT_EQ(scanHeaderBlock(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size(), block, line),
                  c.expected)
            << c.what;
    }
    // A block of exactly the bound is accepted, one byte more is not.
    const std::string exact = std::string(30, 'a') + "\r\n" + std::string(30, 'a') + "\r\n" + std::string(32, 'a') + "\r\n\r\n";
    // 30+2+30+2+32+2+2 = 100 bytes, and no line exceeds the line bound, so only the block bound is
    // under test.
    ASSERT_EQ(exact.size(), block);
    EXPECT_EQ(scanHeaderBlock(reinterpret_cast<const std::uint8_t*>(exact.data()), exact.size(), block, line),
              HeaderBlockScan::Complete);
    // One leading byte makes 101, which is over the block bound.
    const std::string over = "a" + exact;
    EXPECT_EQ(scanHeaderBlock(reinterpret_cast<const std::uint8_t*>(over.data()), over.size(), block, line),
              HeaderBlockScan::TooLarge);
}

}  // namespace
}  // namespace kwq
