#include "common/logthrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Each place of a connection has its own interval and count; another
// connection's throttle knows nothing of them.
TEST(PeerLogThrottle, PlacesAreHeldApart) {
    PeerLogThrottle connection, other;
    const LogThrottle::Clock::time_point t0{};
    const char first = 0, second = 0;
    std::size_t heldBack = 99;
    EXPECT_TRUE(connection.allow(&first, t0, heldBack));
    EXPECT_EQ(heldBack, 0u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(connection.allow(&first, t0 + 10ms * i, heldBack));
    EXPECT_TRUE(connection.allow(&second, t0 + 100ms, heldBack)) << "another place";
    EXPECT_EQ(heldBack, 0u);
    EXPECT_TRUE(other.allow(&first, t0 + 100ms, heldBack)) << "another connection";
    EXPECT_FALSE(connection.allow(&second, t0 + 200ms, heldBack));
    EXPECT_TRUE(connection.allow(&first, t0 + 1s, heldBack));
    EXPECT_EQ(heldBack, 5u);
    EXPECT_TRUE(connection.allow(&second, t0 + 1100ms, heldBack));
    EXPECT_EQ(heldBack, 1u);
}

// The channels and the processing thread of a connection log through one
// throttle at once: every call is either written or counted once.
TEST(PeerLogThrottle, EveryCallIsWrittenOrCountedUnderThreads) {
    PeerLogThrottle throttle(std::chrono::milliseconds(5));
    const char sites[3] = {};
    std::atomic<std::size_t> written{0}, counted{0};
    constexpr int kThreads = 4, kCalls = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::size_t heldBack = 0;
                if (throttle.allow(&sites[(t + i) % 3], heldBack)) {
                    ++written;
                    counted += heldBack;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // What is still held back is counted by the next written line of each place.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const char& site : sites) {
        std::size_t heldBack = 0;
        ASSERT_TRUE(throttle.allow(&site, heldBack));
        ++written;
        counted += heldBack;
    }
    EXPECT_EQ(written + counted, static_cast<std::size_t>(kThreads) * kCalls + 3);
    EXPECT_LT(written.load(), static_cast<std::size_t>(kThreads) * kCalls / 10);
}

}  // namespace
}  // namespace kwq
