// Logging through log4cplus (narrow build): one named logger per component,
// messages in UTF-8. Wide text goes through kwq::toUtf8 before it is streamed.
// The macros of log4cplus build a message only when its level is enabled and
// record the source file and line.
#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/ndc.h>

#include "common/textconv.h"

namespace kwq {

inline log4cplus::Logger getLogger(const char* name) { return log4cplus::Logger::getInstance(name); }

}  // namespace kwq

// Defines logger(), the named logger of a source file's component, looked up
// once. Used inside the file's anonymous namespace.
#define KWQ_LOGGER(name)                                                \
    log4cplus::Logger& logger() {                                       \
        static log4cplus::Logger componentLogger = ::kwq::getLogger(name); \
        return componentLogger;                                         \
    }

namespace kwq {

}  // namespace kwq
