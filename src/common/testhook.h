// Test hooks: environment variables that let the tests shorten a wait or
// choose a port or a count; never settings of the gateway.
#pragma once

#include <log4cplus/logger.h>

#include <optional>

namespace kwq {

// The whole number from 1 to `most` in the environment variable `name`;
// none when it is not set or holds anything else (then logged on `log`).
std::optional<unsigned long> testHookNumber(const char* name, unsigned long most, const log4cplus::Logger& log);

}  // namespace kwq
