#include "common/logthrottle.h"

#include <gtest/gtest.h>

namespace kwq {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerIntervalWithTheCountHeldBack) {
    LogThrottle throttle(1s);
    const LogThrottle::Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        bool allowed;
        std::size_t heldBack;  // when allowed
    };
    const Step steps[] = {
        {0ms, true, 0},     {100ms, false, 0},  {900ms, false, 0}, {999ms, false, 0},
        {1000ms, true, 3},  {1500ms, false, 0}, {5000ms, true, 1}, {6001ms, true, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        std::size_t heldBack = 99;
        EXPECT_EQ(throttle.allow(t0 + step.at, heldBack), step.allowed);
        if (step.allowed) {
            EXPECT_EQ(heldBack, step.heldBack);
        }
    }
}

}  // namespace
}  // namespace kwq
