/*
 * Reads a test hook's environment variable as a decimal number within 1..`most`, and logs a
 * warning when the variable is set but its value is rejected.
 */
#include "common/testhook.h"

#include <cstdlib>

#include "common/log.h"

namespace kwq {

std::optional<unsigned long> testHookNumber(const char* name, unsigned long most, const log4cplus::Logger& log) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // end != text rejects an empty value, and *end == '\0' rejects trailing characters. Zero and
    // values above `most` also fall through to the warning.
    if (end != text && *end == '\0' && value >= 1 && value <= most) return value;
    LOG4CPLUS_WARN(log, name << " ignored: " << text);
    return std::nullopt;
}

}  // namespace kwq
