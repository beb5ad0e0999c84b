/*
 * Converts between the configuration's wide property tree and UTF-8 XML text and files. Parsing
 * checks the UTF-8 first, then decodes it, strips a byte-order mark and hands the text to Boost's
 * reader. Errors from either step come out as xml_parser_error naming the file. Reading collects
 * the whole file with POSIX calls before it parses, and writing formats the text and then replaces
 * the file in one step.
 */
#include "appcontext/xmlfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "common/textconv.h"
#include "platform/system.h"

namespace kwq {

namespace xml = boost::property_tree::xml_parser;

WTree parseXmlText(const std::string& utf8, const std::string& fileName) {
    // Text that is not UTF-8 is refused as a whole, as a decoding stream
    // would, instead of being read with replacement characters.
    const std::size_t invalid = firstInvalidUtf8(utf8);
    if (invalid != std::string::npos) {
        const auto line = 1 + std::count(utf8.begin(), utf8.begin() + static_cast<std::ptrdiff_t>(invalid), '\n');
        throw xml::xml_parser_error("invalid UTF-8 byte sequence", fileName, static_cast<unsigned long>(line));
    }
    std::wstring text = fromUtf8(utf8);
    if (!text.empty() && text.front() == L'\xFEFF') text.erase(0, 1);  // byte-order mark
    std::wistringstream stream(text);
    WTree tree;
    try {
        xml::read_xml(stream, tree, 0);
    } catch (const xml::xml_parser_error& e) {
        // Rethrown so that the error carries the caller's file name instead of the stream's.
        throw xml::xml_parser_error(e.message(), fileName, e.line());
    }
    return tree;
}

std::string formatXmlText(const WTree& tree) {
    std::wostringstream stream;
    xml::write_xml(stream, tree, xml::xml_writer_make_settings<std::wstring>(L' ', 4, L"utf-8"));
    return toUtf8(stream.str());
}

namespace {

// "read error" with the system's reason (a missing file, a directory, no right).
[[noreturn]] void readError(const std::filesystem::path& path, int error) {
    throw xml::xml_parser_error(std::string("read error: ") + std::strerror(error), path.string(), 0);
}

}  // namespace

void readXmlFile(WTree& tree, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Both kinds of read error pass on errno's reason: open fails for a missing file or a missing
    // right, and read fails for a directory.
    if (fd < 0) readError(path, errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried, and the descriptor is closed before any error is
            // raised.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            readError(path, error);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // tree is assigned only after parsing succeeds, so on any error it keeps its old content.
    tree = parseXmlText(bytes, path.string());
}

void writeXmlFile(const WTree& tree, const std::filesystem::path& path) {
    // The text is formatted before anything is written, so an exception from formatting leaves the
    // file as it was.
    if (!platform::writeFileAtomically(path, formatXmlText(tree), 0644)) {
        throw xml::xml_parser_error("write error", path.string(), 0);
    }
}

}  // namespace kwq
