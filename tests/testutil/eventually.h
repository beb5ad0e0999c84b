// TEST HELPER ONLY: waits for a condition that another thread makes true,
// polling it every 5 ms, up to a limit (never a timed test: the limit only
// bounds a test that fails).
#pragma once

#include <chrono>
#include <thread>

namespace kwq::testutil {

template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kwq::testutil
