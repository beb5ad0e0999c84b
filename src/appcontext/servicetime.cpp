#include "appcontext/servicetime.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/textconv.h"

namespace kwq {

std::wstring timeToText(const boost::posix_time::ptime& time) {
    return widen16(boost::posix_time::to_simple_string(time));
}

boost::posix_time::ptime timeFromText(const std::wstring& text) {
    std::string narrow = narrow16(text);
    boost::posix_time::ptime time = boost::posix_time::time_from_string(narrow);
    if (time.is_special()) throw std::invalid_argument("not a time: " + narrow);
    return time;
}

boost::posix_time::ptime utcNowSeconds() { return boost::posix_time::second_clock::universal_time(); }

}  // namespace kwq
