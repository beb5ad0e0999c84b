// Keeps a line that can repeat many times a second (a failed accept while
// descriptors run out) to one per interval, counting the ones held back.
// Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>

namespace kwq {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

    // Whether the line may be logged at `now`. When it may, `heldBack` is the
    // number of lines held back since the last one logged.
    bool allow(Clock::time_point now, std::size_t& heldBack) {
        if (logged_ && now - last_ < interval_) {
            ++heldBack_;
            return false;
        }
        logged_ = true;
        last_ = now;
        heldBack = heldBack_;
        heldBack_ = 0;
        return true;
    }

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool logged_ = false;
    std::size_t heldBack_ = 0;
};

}  // namespace kwq
