// The text form of the service message's times, in the configuration file
// and on the administration interface: "2024-Jan-05 18:30:00" (UTC), with
// ".ffffff" only when the fraction is not zero.
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kwq {

std::wstring timeToText(const boost::posix_time::ptime& time);
// Date and time separated by a space; the date's parts by any of "-/.,", the
// month as a number or an English name. Raises std::exception (out_of_range,
// bad_lexical_cast, ...) when the text is not a valid time.
boost::posix_time::ptime timeFromText(const std::wstring& text);

// The current UTC time in whole seconds.
boost::posix_time::ptime utcNowSeconds();

}  // namespace kwq
