#include "appcontext/servicetime.h"

#include <regex>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/textconv.h"

namespace kwq {

std::wstring timeToText(const boost::posix_time::ptime& time) {
    return widen16(boost::posix_time::to_simple_string(time));
}

namespace {

// The shape time_from_string reads, with at most as many digits as each
// field can hold: longer runs of digits (or other characters) would reach
// the library's number conversion, which overflows on some of them.
bool hasTimeShape(const std::string& text) {
    static const std::regex shape(
        "[0-9]{1,4}[-/.,]([0-9]{1,2}|[A-Za-z]{3,9})[-/.,][0-9]{1,2} "
        "[0-9]{1,2}(:[0-9]{1,2}(:[0-9]{1,2}([.][0-9]{1,9})?)?)?");
    return std::regex_match(text, shape);
}

}  // namespace

boost::posix_time::ptime timeFromText(const std::wstring& text) {
    std::string narrow = narrow16(text);
    if (!hasTimeShape(narrow)) throw std::invalid_argument("not a time: " + narrow);
    boost::posix_time::ptime time = boost::posix_time::time_from_string(narrow);
    if (time.is_special()) throw std::invalid_argument("not a time: " + narrow);
    return time;
}

boost::posix_time::ptime utcNowSeconds() { return boost::posix_time::second_clock::universal_time(); }

}  // namespace kwq
