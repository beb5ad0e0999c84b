// The gate of the four server-control calls of the administration interface
// (start and stop of the HTTPS server, pause and resume of its accepting):
// one call at a time, and none once the service stop has begun, so that no
// administrator starts again what the stop takes down.
#pragma once

#include <mutex>
#include <stdexcept>

namespace kwq {

class ServerControlGate {
public:
    // Runs `control` unless the gate is closed; raises std::runtime_error
    // when it is.
    template <typename Control>
    auto run(Control&& control) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw std::runtime_error("The gateway service is stopping.");
        return control();
    }

    // Waits for a running call to end; every later call is refused.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace kwq
