// The configuration file's XML form: a wide property tree read from and
// written to UTF-8 text, indented by 4 spaces per level.
#pragma once

#include <filesystem>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace kwq {

using WTree = boost::property_tree::wptree;

// Parses UTF-8 XML text (comments kept as "<xmlcomment>" children, white
// space kept). Raises boost::property_tree::xml_parser_error on bad XML and
// on text that is not UTF-8, with the line.
WTree parseXmlText(const std::string& utf8, const std::string& fileName = std::string());
// The tree as UTF-8 XML with the declaration and 4-space indentation.
std::string formatXmlText(const WTree& tree);

// Reads the file into `tree` (replacing its content). Raises
// xml_parser_error "read error: <reason>" when the file cannot be read (a
// directory included), and the parse errors above.
void readXmlFile(WTree& tree, const std::filesystem::path& path);
// Writes the tree through a temporary file renamed over `path`, so the file
// is either the old or the new one. Raises xml_parser_error "write error".
void writeXmlFile(const WTree& tree, const std::filesystem::path& path);

}  // namespace kwq
