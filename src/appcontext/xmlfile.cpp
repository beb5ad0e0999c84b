#include "appcontext/xmlfile.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "common/textconv.h"
#include "platform/system.h"

namespace kwq {

namespace xml = boost::property_tree::xml_parser;

WTree parseXmlText(const std::string& utf8, const std::string& fileName) {
    std::wstring text = fromUtf8(utf8);
    if (!text.empty() && text.front() == L'\xFEFF') text.erase(0, 1);  // byte-order mark
    std::wistringstream stream(text);
    WTree tree;
    try {
        xml::read_xml(stream, tree, 0);
    } catch (const xml::xml_parser_error& e) {
        throw xml::xml_parser_error(e.message(), fileName, e.line());
    }
    return tree;
}

std::string formatXmlText(const WTree& tree) {
    std::wostringstream stream;
    xml::write_xml(stream, tree, xml::xml_writer_make_settings<std::wstring>(L' ', 4, L"utf-8"));
    return toUtf8(stream.str());
}

void readXmlFile(WTree& tree, const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw xml::xml_parser_error("read error", path.string(), 0);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw xml::xml_parser_error("read error", path.string(), 0);
    tree = parseXmlText(bytes, path.string());
}

void writeXmlFile(const WTree& tree, const std::filesystem::path& path) {
    if (!platform::writeFileAtomically(path, formatXmlText(tree), 0644)) {
        throw xml::xml_parser_error("write error", path.string(), 0);
    }
}

}  // namespace kwq
