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

// A line through `throttle` as the macro writes it: whether it was written
// and the count it was written with.
struct Logged {
    bool written;
    std::size_t heldBack;
};

Logged logLine(PeerLogThrottle& throttle, const void* place, LogThrottle::Clock::time_point now,
               const std::string& text = "the line", std::string_view reason = {},
               log4cplus::LogLevel level = log4cplus::WARN_LOG_LEVEL) {
    PeerLogThrottle::Admitted admitted;
    if (!throttle.admit(place, reason, now, admitted)) return {false, 0};
    const bool written =
        throttle.write(admitted, level, log4cplus::Logger::getInstance("logthrottle.test"), text);
    return {written, written ? admitted.heldBack : 0};
}

// Each place of a connection has its own interval and count; another
// connection's throttle knows nothing of them.
TEST(PeerLogThrottle, PlacesAreHeldApart) {
    testutil::CapturedLogger capture("logthrottle.test");
    PeerLogThrottle connection, other;
    const LogThrottle::Clock::time_point t0{};
    const char first = 0, second = 0;
    EXPECT_EQ(logLine(connection, &first, t0).heldBack, 0u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(logLine(connection, &first, t0 + 10ms * i).written);
    EXPECT_TRUE(logLine(connection, &second, t0 + 100ms).written) << "another place";
    EXPECT_TRUE(logLine(other, &first, t0 + 100ms).written) << "another connection";
    EXPECT_FALSE(logLine(connection, &second, t0 + 200ms).written);
    const Logged again = logLine(connection, &first, t0 + 1s);
    EXPECT_TRUE(again.written);
    EXPECT_EQ(again.heldBack, 5u);
    EXPECT_EQ(logLine(connection, &second, t0 + 1100ms).heldBack, 1u);
}

// The channels and the processing thread of a connection log through one
// throttle at once: every call is either written or counted once.
TEST(PeerLogThrottle, EveryCallIsWrittenOrCountedUnderThreads) {
    testutil::CapturedLogger capture("logthrottle.test");
    PeerLogThrottle throttle(std::chrono::milliseconds(5));
    const char sites[3] = {};
    const char* const reasons[] = {"", "one reason", "another reason"};
    std::atomic<std::size_t> written{0}, counted{0};
    constexpr int kThreads = 4, kCalls = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const Logged logged =
                    logLine(throttle, &sites[(t + i) % 3], LogThrottle::Clock::now(), "x", reasons[i % 2 + t % 2]);
                if (logged.written) {
                    ++written;
                    counted += logged.heldBack;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // What is still held back is counted by the next written line of each place and reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::size_t pairs = 0;
    for (const char& site : sites) {
        for (const char* reason : {reasons[0], reasons[1], reasons[2]}) {
            const Logged logged = logLine(throttle, &site, LogThrottle::Clock::now(), "x", reason);
            ASSERT_TRUE(logged.written);
            ++written;
            ++pairs;
            counted += logged.heldBack;
        }
    }
    EXPECT_EQ(written + counted, static_cast<std::size_t>(kThreads) * kCalls + pairs);
    EXPECT_LT(written.load(), static_cast<std::size_t>(kThreads) * kCalls / 10);
}

// A line of a connection passes its own throttle, then its peer's: many
// connections of one peer (each writing its line once) write no more than
// the peer's rate, and every line is written or counted once.
TEST(PeerLogThrottle, ConnectionsOfOnePeerShareItsRate) {
    testutil::CapturedLogger capture("logthrottle.test");
    auto peer = std::make_shared<PeerLogThrottle>();
    const LogThrottle::Clock::time_point t0{};
    const char site = 0;
    std::size_t written = 0;
    for (int i = 0; i < 1000; ++i) {
        PeerLogThrottle connection(peer);
        // 1000 connections over 2.5 s, each with its line twice.
        for (int twice = 0; twice < 2; ++twice) written += logLine(connection, &site, t0 + 2500us * i).written;
        EXPECT_EQ(connection.heldBack(), 1u);
        // The connection ends: its count goes to the peer.
        connection.flushDue(t0 + 2500us * i);
    }
    EXPECT_EQ(written, 3u) << "at 0, 1 and 2 s";
    // Every line is written, counted in a line written, or still held back.
    std::size_t counted = 0;
    for (const auto& line : capture->lines()) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(\((\d+) more since the last such line\)$)")))
            counted += std::stoul(m[1]);
    }
    EXPECT_EQ(written + counted + peer->heldBack(), 2000u);
}

// Counts held back are written by the connection's end (without a peer at
// once, with one within the peer's rate), by the peer's flush once its
// interval has passed, or by flushAll whatever the rate; each as the last
// line written, with the count.
TEST(PeerLogThrottle, CountsHeldBackAreWrittenLater) {
    testutil::CapturedLogger capture("logthrottle.test");
    const auto now = LogThrottle::Clock::now();
    const char place = 0;
    {
        PeerLogThrottle alone;
        for (int i = 0; i < 5; ++i) logLine(alone, &place, now);
    }
    EXPECT_EQ(capture->levelledLines(),
              (std::vector<std::string>{"WARN the line", "WARN the line (4 more since the last such line)"}));

    capture->clear();
    auto peer = std::make_shared<PeerLogThrottle>();
    {
        PeerLogThrottle connection(peer);
        for (int i = 0; i < 3; ++i) logLine(connection, &place, now);
    }
    {
        PeerLogThrottle other(peer);
        logLine(other, &place, now);
    }
    EXPECT_EQ(capture->lines(), (std::vector<std::string>{"the line"})) << "the peer's second has not passed";
    peer->flushDue(now + 500ms);
    EXPECT_EQ(capture->lines().size(), 1u);
    peer->flushDue(now + 1s);
    EXPECT_EQ(capture->lines(),
              (std::vector<std::string>{"the line", "the line (3 more since the last such line)"}));
    EXPECT_EQ(peer->heldBack(), 0u);

    capture->clear();
    logLine(*peer, &place, now + 1100ms);
    peer->flushAll();
    EXPECT_EQ(capture->lines(), (std::vector<std::string>{"the line (1 more since the last such line)"}));
}

// What an operator reads in the log: a line is held back only in favour of
// one of its own place and reason, and every line is written or counted
// under its own text, whoever its connection turned out to be. Each row
// logs through a connection (peer: strangers, then an account) or through
// the account itself, and ends with the connection and flushAll.
TEST(PeerLogThrottle, ALineIsHeldOnlyInFavourOfOneOfItsOwnReason) {
    struct Step {
        enum Through { Connection, Account, LogsOn } through;
        std::string reason;
        std::string text;
        int times = 1;
    };
    const std::string flood = "handshake failed: http request";
    const struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> lines;  // in order, after the connection ended and flushAll
    } rows[] = {
        {"a logon from a new address after a burst",
         {{Step::Account, "127.0.0.1", "logon from 127.0.0.1", 70}, {Step::Account, "127.0.0.2", "logon from 127.0.0.2"}},
         [] {
             std::vector<std::string> lines(60, "logon from 127.0.0.1");
             lines.push_back("logon from 127.0.0.2");
             lines.push_back("logon from 127.0.0.1 (10 more since the last such line)");
             return lines;
         }()},
        {"a different failure during a flood",
         {{Step::Connection, "http request", flood, 20},
          {Step::Connection, "unexpected message", "handshake failed: unexpected message"},
          {Step::Connection, "http request", flood, 5}},
         {flood, "handshake failed: unexpected message", flood + " (24 more since the last such line)"}},
        {"a count held back before a logon",
         {{Step::Connection, "", "empty request", 5}, {Step::LogsOn, "", "", 0}},
         {"empty request", "empty request (4 more since the last such line)"}},
        // Runtime buffers with one text are one reason, whatever their address.
        {"a reason is its text",
         {{Step::Account, std::string("lost") + " host", "lost host"},
          {Step::Account, std::string("lo") + "st host", "lost host"}},
         {"lost host", "lost host"}},
    };
    testutil::CapturedLogger capture("logthrottle.test");
    const char place = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        capture->clear();
        auto strangers = std::make_shared<PeerLogThrottle>();
        auto account = std::make_shared<PeerLogThrottle>(1s, PeerLogThrottles::kAccountBurst);
        const auto now = LogThrottle::Clock::now();
        {
            PeerLogThrottle connection(strangers);
            for (const auto& step : row.steps) {
                if (step.through == Step::LogsOn) connection.setPeer(account);
                for (int i = 0; i < step.times; ++i) {
                    std::string reason = step.reason;  // a buffer of its own each time
                    logLine(step.through == Step::Account ? *account : connection, &place, now, step.text, reason.c_str());
                }
            }
        }
        strangers->flushAll();
        account->flushAll();
        EXPECT_EQ(capture->lines(), row.lines);
    }
}

// A peer that varies its text (a random name in each line) keeps at most
// kReasonsPerPlace reasons of a place; the lines of the others are held
// back together and written with one count.
TEST(PeerLogThrottle, ReasonsBeyondTheBoundShareOneCount) {
    testutil::CapturedLogger capture("logthrottle.test");
    PeerLogThrottle peer;
    const char place = 0;
    const auto now = LogThrottle::Clock::now();
    constexpr std::size_t kReasons = 1000;
    for (std::size_t i = 0; i < kReasons; ++i) {
        const std::string reason = "name-" + std::to_string(i);
        logLine(peer, &place, now, "refused " + reason, reason);
    }
    const std::size_t bound = PeerLogThrottle::kReasonsPerPlace;
    auto lines = capture->lines();
    ASSERT_EQ(lines.size(), bound + 1);
    for (std::size_t i = 0; i < bound; ++i) EXPECT_EQ(lines[i], "refused name-" + std::to_string(i));
    EXPECT_EQ(lines[bound], "refused name-" + std::to_string(bound)) << "the first of the other reasons";
    peer.flushAll();
    lines = capture->lines();
    ASSERT_EQ(lines.size(), bound + 2);
    EXPECT_EQ(lines.back(), "refused name-" + std::to_string(bound) + " (" + std::to_string(kReasons - bound - 1) +
                                " more for other reasons since the last such line)");
    // Once at rest, a reason's place is free again.
    logLine(peer, &place, now + 2s, "refused again", "again");
    EXPECT_EQ(capture->lines().back(), "refused again");
}

TEST(PeerLogThrottles, StrangersAreOnePeerAndEachAccountAnother) {
    testutil::CapturedLogger capture("logthrottle.test");
    EXPECT_EQ(PeerLogThrottles::strangers(), PeerLogThrottles::strangers());
    auto alice = PeerLogThrottles::account(L"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(alice, PeerLogThrottles::account(L"S-1-5-21-1-2-3-1001"));
    EXPECT_NE(alice, PeerLogThrottles::account(L"S-1-5-21-1-2-3-1002"));
    EXPECT_NE(alice, PeerLogThrottles::strangers());
    // An account's usual connections all show, then it is held like the others.
    const char site = 0;
    std::size_t written = 0;
    const auto now = LogThrottle::Clock::now();
    for (std::size_t i = 0; i < PeerLogThrottles::kAccountBurst + 10; ++i) written += logLine(*alice, &site, now).written;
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
