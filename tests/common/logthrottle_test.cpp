#include "common/logthrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "common/logtext.h"
#include "testutil/logcapture.h"

namespace kwq {
namespace {

using namespace std::chrono_literals;

// One line an interval; an account's throttle lets a few of one place pass
// at once first (the usual channels of a session), again once it rested.
TEST(LogThrottle, ABurstThenOneAnIntervalWithTheCountHeldBack) {
    struct Step {
        std::chrono::milliseconds at;
        bool allowed;
        std::size_t heldBack;  // when allowed
    };
    const struct {
        std::size_t burst;
        std::vector<Step> steps;
    } cases[] = {
        {1,
         {{0ms, true, 0}, {100ms, false, 0}, {900ms, false, 0}, {999ms, false, 0},
          {1000ms, true, 3}, {1500ms, false, 0}, {5000ms, true, 1}, {6001ms, true, 0}}},
        {3,
         {{0ms, true, 0}, {1ms, true, 0}, {2ms, true, 0}, {3ms, false, 0}, {999ms, false, 0},
          {1000ms, true, 2}, {1001ms, false, 0}, {2000ms, true, 1}, {2500ms, false, 0},
          {9000ms, true, 1}, {9000ms, true, 0}, {9000ms, true, 0}, {9000ms, false, 0}}},
    };
    for (const auto& c : cases) {
        LogThrottle throttle(1s, c.burst);
        const LogThrottle::Clock::time_point t0{};
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::to_string(c.burst) + " at once, at " + std::to_string(step.at.count()) + " ms");
            std::size_t heldBack = 99;
            EXPECT_EQ(throttle.allow(t0 + step.at, heldBack), step.allowed);
            if (step.allowed) {
                EXPECT_EQ(heldBack, step.heldBack);
            }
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

// A line of a connection passes its own throttle, then its peer's: many
// connections of one peer (each writing its line once) write no more than
// the peer's rate, and every line is written or counted once.
TEST(PeerLogThrottle, ConnectionsOfOnePeerShareItsRate) {
    auto peer = std::make_shared<PeerLogThrottle>();
    const LogThrottle::Clock::time_point t0{};
    const char site = 0;
    std::size_t written = 0, counted = 0;
    for (int i = 0; i < 1000; ++i) {
        PeerLogThrottle connection(peer);
        std::size_t heldBack = 0;
        // 1000 connections over 2.5 s, each with its line twice.
        for (int twice = 0; twice < 2; ++twice) {
            if (connection.allow(&site, t0 + 2500us * i, heldBack)) {
                ++written;
                counted += heldBack;
            }
        }
        EXPECT_EQ(connection.heldBack(), 1u);
        // The connection ends: its count goes to the peer (written below).
    }
    EXPECT_EQ(written, 3u) << "at 0, 1 and 2 s";
    EXPECT_EQ(peer->heldBack() + counted + written, 2000u);
}

// Counts held back are written by the connection's end (without a peer at
// once, with one within the peer's rate), by the peer's flush once its
// interval has passed, or by flushAll whatever the rate; each as the last
// line written, with the count.
TEST(PeerLogThrottle, CountsHeldBackAreWrittenLater) {
    testutil::CapturedLogger capture("logthrottle.test");
    const auto logger = log4cplus::Logger::getInstance("logthrottle.test");
    const auto line = [&](PeerLogThrottle& throttle, const char* text, LogThrottle::Clock::time_point at) {
        std::size_t heldBack = 0;
        if (throttle.allow(text, at, heldBack)) throttle.write(text, log4cplus::WARN_LOG_LEVEL, logger, text, heldBack);
    };
    const auto now = LogThrottle::Clock::now();
    const char* const kText = "the line";
    {
        PeerLogThrottle alone;
        for (int i = 0; i < 5; ++i) line(alone, kText, now);
    }
    EXPECT_EQ(capture->levelledLines(),
              (std::vector<std::string>{"WARN the line", "WARN the line (4 more since the last such line)"}));

    capture->clear();
    auto peer = std::make_shared<PeerLogThrottle>();
    {
        PeerLogThrottle connection(peer);
        for (int i = 0; i < 3; ++i) line(connection, kText, now);
    }
    {
        PeerLogThrottle other(peer);
        line(other, kText, now);
    }
    EXPECT_EQ(capture->lines(), (std::vector<std::string>{"the line"})) << "the peer's second has not passed";
    peer->flushDue(now + 500ms);
    EXPECT_EQ(capture->lines().size(), 1u);
    peer->flushDue(now + 1s);
    EXPECT_EQ(capture->lines(),
              (std::vector<std::string>{"the line", "the line (3 more since the last such line)"}));
    EXPECT_EQ(peer->heldBack(), 0u);

    capture->clear();
    line(*peer, kText, now + 1100ms);
    peer->flushAll();
    EXPECT_EQ(capture->lines(), (std::vector<std::string>{"the line (1 more since the last such line)"}));
}

TEST(PeerLogThrottles, StrangersAreOnePeerAndEachAccountAnother) {
    EXPECT_EQ(PeerLogThrottles::strangers(), PeerLogThrottles::strangers());
    auto alice = PeerLogThrottles::account(L"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(alice, PeerLogThrottles::account(L"S-1-5-21-1-2-3-1001"));
    EXPECT_NE(alice, PeerLogThrottles::account(L"S-1-5-21-1-2-3-1002"));
    EXPECT_NE(alice, PeerLogThrottles::strangers());
    // An account's usual connections all show, then it is held like the others.
    const char site = 0;
    std::size_t heldBack = 0, written = 0;
    const auto now = LogThrottle::Clock::now();
    for (std::size_t i = 0; i < PeerLogThrottles::kAccountBurst + 10; ++i) written += alice->allow(&site, now, heldBack);
    EXPECT_EQ(written, PeerLogThrottles::kAccountBurst);
    // Kept while it matters, even with no connection holding it.
    alice.reset();
    PeerLogThrottles::flushDue();
    EXPECT_EQ(PeerLogThrottles::account(L"S-1-5-21-1-2-3-1001")->heldBack(), 10u);
}

TEST(LoggedText, LongNamesAreCutAndControlCharactersShownAsQuestionMarks) {
    EXPECT_EQ(loggedText(L"desk1.example"), "desk1.example");
    EXPECT_EQ(loggedText(L"a\nb\rc\x7f\x85\x2028"), "a?b?c???");
    EXPECT_EQ(loggedText(L"jos\u00e9"), "jos\xc3\xa9");
    const std::wstring exact(kLoggedTextLimit, L'x');
    EXPECT_EQ(loggedText(exact), std::string(kLoggedTextLimit, 'x'));
    EXPECT_EQ(loggedText(exact + L"y"), std::string(kLoggedTextLimit, 'x') + "... (257 characters, cut)");
    EXPECT_EQ(loggedTextUtf8(std::string(20000, 'x')), std::string(kLoggedTextLimit, 'x') + "... (20000 characters, cut)");
}

}  // namespace
}  // namespace kwq
