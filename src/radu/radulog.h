// The logger of the tunnel's operations, "RADU", obtained once.
#pragma once

#include "common/log.h"

namespace kwq {

inline log4cplus::Logger raduLogger() {
    static const log4cplus::Logger log = getLogger("RADU");
    return log;
}

}  // namespace kwq
