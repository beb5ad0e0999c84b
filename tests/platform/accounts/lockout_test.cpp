// Account lockout: the policy file, the count of failed logons with its
// window, the lock and its end, the store's logons under it (also from
// several threads at once), and the warning for a store others can read.
#include "platform/accounts/lockout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/accounts/accounts.h"
#include "platform/system.h"
#include "testutil/accountstore.h"
#include "testutil/logcapture.h"
#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

using std::chrono::seconds;
using Clock = LogonLockout::Clock;

// Defaults are threshold 10, window 600 s and duration 600 s. A bad value is reported with its
// line number and the default is used. A line with no "=" is read as that key with an empty value,
// unknown keys are skipped, and a later valid line for a key overrides an earlier one, as
// "threshold=4" does here.
TEST(LockoutPolicyFile, KeysDefaultsAndValuesThatCannotBeUsed) {
    struct Row {
        const char* what;
        std::string text;
        std::uint32_t threshold;
        long window;
        long duration;
        std::vector<std::string> problems;
    };
    // Spaces around keys and values, comment lines, blank lines and "\r\n" endings are all
    // accepted; 5999940 is the largest window and duration the messages allow.
    const Row rows[] = {
        {"empty file", "", 10, 600, 600, {}},
        {"all keys, comments and blanks", "# shortened\n\n threshold = 3\nwindow-seconds=60\r\nduration-seconds=2\n", 3,
         60, 2, {}},
        {"threshold 0 never locks", "threshold=0\n", 0, 600, 600, {}},
        {"largest values", "threshold=999\nwindow-seconds=5999940\nduration-seconds=5999940\n", 999, 5999940, 5999940,
         {}},
        {"values out of range or not numbers",
         "threshold=1000\nwindow-seconds=0\nduration-seconds=-5\nthreshold=ten\n", 10, 600, 600,
         {"line 1: threshold = \"1000\" is not a whole number from 0 to 999; 10 is used",
          "line 2: window-seconds = \"0\" is not a whole number from 1 to 5999940; 600 is used",
          "line 3: duration-seconds = \"-5\" is not a whole number from 1 to 5999940; 600 is used",
          "line 4: threshold = \"ten\" is not a whole number from 0 to 999; 10 is used"}},
        {"unknown key and a line without '='", "lockout=yes\nthreshold\nthreshold=4\n", 4, 600, 600,
         {"line 1: \"lockout=yes\" is not threshold=, window-seconds= or duration-seconds=; the line is skipped",
          "line 2: threshold = \"\" is not a whole number from 0 to 999; 10 is used"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> problems;
        const auto policy = parseLockoutPolicy(row.text, problems);
        EXPECT_EQ(policy.threshold, row.threshold);
        EXPECT_EQ(policy.window.count(), row.window);
        EXPECT_EQ(policy.duration.count(), row.duration);
        EXPECT_EQ(problems, row.problems);
    }
}

// One attempt of a script: at second `at`, with the right or a wrong
// password, and the verdict expected.
struct Attempt {
    long at;
    bool right;
    LogonVerdict verdict;
    // Expected value of result.lockedNow, which is true only on the attempt that sets the lock.
    bool locksNow = false;
};

constexpr auto kOk = LogonVerdict::Accepted;
constexpr auto kWrong = LogonVerdict::WrongPassword;
constexpr auto kLocked = LogonVerdict::LockedOut;

// count identical attempts, all made at the same second with a wrong password.
std::vector<Attempt> wrong(int count, long at, LogonVerdict verdict = kWrong) {
    return std::vector<Attempt>(static_cast<std::size_t>(count), Attempt{at, false, verdict});
}

// a is taken by value, so both operands stay unchanged and scripts can be chained with +.
std::vector<Attempt> operator+(std::vector<Attempt> a, const std::vector<Attempt>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Ten wrong passwords at `at`, the last of which locks (standard policy).
std::vector<Attempt> locking(long at) { return wrong(9, at) + std::vector<Attempt>{{at, false, kWrong, true}}; }

TEST(LogonLockout, CountsFailuresWithinTheWindowLocksAndEndsTheLock) {
    struct Script {
        const char* what;
        LockoutPolicy policy;
        std::vector<Attempt> attempts;
    };
    const LockoutPolicy standard;  // 10 within 600 s lock for 600 s
    // First script: nine failures at 0 and the tenth at 1 lock until 1 + 600 = 601, so the right
    // password is still refused at 600 and accepted at 601. Window script: at 600 the five
    // failures from second 0 are exactly 600 s old and drop out, leaving 4 + 1 = 5; four more at
    // 601 make 9, and the next makes 10 and locks. Shortened policy: a lock set at 5 ends at 5 + 2
    // = 7.
    const Script scripts[] = {
        {"the tenth failure locks; the right password is refused until the lock ends",
         standard,
         wrong(9, 0) + std::vector<Attempt>{{1, false, kWrong, true}, {2, true, kLocked}, {600, true, kLocked},
                                             {601, true, kOk}}},
        {"failures while locked neither count nor extend the lock",
         standard,
         locking(0) + wrong(20, 300, kLocked) + std::vector<Attempt>{{600, true, kOk}}},
        {"a success clears the count",
         standard,
         wrong(9, 0) + std::vector<Attempt>{{1, true, kOk}} + wrong(9, 2) + std::vector<Attempt>{{3, true, kOk}}},
        {"after a lock ends the count starts anew",
         standard,
         locking(0) + wrong(9, 600) + std::vector<Attempt>{{601, false, kWrong, true}}},
        {"failures that fall out of the window no longer count",
         standard,
         wrong(5, 0) + wrong(4, 300) + wrong(1, 600) /* the first five are 600 s old */ + wrong(4, 601) +
             std::vector<Attempt>{{601, false, kWrong, true}}},
        {"threshold 0 never locks", LockoutPolicy{0, seconds(600), seconds(600)},
         wrong(50, 0) + std::vector<Attempt>{{0, true, kOk}}},
        {"a shortened policy", LockoutPolicy{3, seconds(10), seconds(2)},
         wrong(2, 0) + std::vector<Attempt>{{5, false, kWrong, true}, {6, true, kLocked}, {7, true, kOk}}},
    };
    // Clock time zero; every attempt is an offset of seconds from it.
    const Clock::time_point start{};
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.what);
        LogonLockout lockout;
        for (std::size_t i = 0; i < script.attempts.size(); ++i) {
            const Attempt& a = script.attempts[i];
            SCOPED_TRACE("attempt " + std::to_string(i + 1) + " at " + std::to_string(a.at) + " s");
            // The lockout keys its counts by this string alone; BOB's key is never used for an
            // attempt, so it must never read as locked.
            const auto result = lockout.attempt(L"LAB\\ALICE", a.right, start + seconds(a.at), script.policy);
            EXPECT_EQ(result.verdict, a.verdict);
            EXPECT_EQ(result.lockedNow, a.locksNow);
            // Other accounts are never touched.
            EXPECT_FALSE(lockout.isLocked(L"LAB\\BOB", start + seconds(a.at)));
        }
    }
}

// Counts the log lines that report a lock, so the tests can check that each lock is logged exactly
// once.
std::size_t lockLines(testutil::LineCollector& log) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find(" locked out after ") != std::string::npos; });
}

class StoreLockout : public ::testing::Test {
protected:
    StoreLockout() {
        // The account file lands at etc/kwqgateway/accounts under dir, which is the path the store
        // member below is built on.
        testutil::writeAccountStore(dir.path(), testutil::accountLine(".\\alice", L"Alice-Pw1",
                                                                      "BUILTIN\\Administrators") +
                                                    testutil::accountLine("LAB\\bob", L"bob"));
        // The store reads the time from clock, so a test moves time by assigning whole seconds to
        // it; it is atomic because the store may read it from several threads.
        store.setClock([this] { return Clock::time_point{} + seconds(clock.load()); });
    }
    void writePolicy(const std::string& text) {
        // The policy file sits beside the account file, where the store is expected to find it and
        // reread it when it changes.
        ASSERT_TRUE(writeFileAtomically(dir.path() / "etc/kwqgateway/lockout", text, 0644));
    }
    bool logon(const wchar_t* password) { return store.logonUser(L"alice", L".", password).has_value(); }

    testutil::TempDir dir;
    AccountStore store{dir.path() / "etc/kwqgateway/accounts"};
    std::atomic<long> clock{0};
};

TEST_F(StoreLockout, TheTenthWrongPasswordLocksAndIsLoggedOnce) {
    testutil::CapturedLogger log("Accounts");
    // The clock stays at 0 throughout, so the lock set by the tenth failure runs from 0 to 600;
    // the five failures made while locked add no second log line.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(logon(L"wrong"));
    EXPECT_TRUE(logon(L"Alice-Pw1")) << "nine failures do not lock; the success clears them";
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(logon(L"wrong"));
    EXPECT_FALSE(logon(L"Alice-Pw1")) << "locked: the right password is refused";
    EXPECT_FALSE(store.isAdministratorLogon(L"alice", L"", L"Alice-Pw1")) << "the admin logon is locked out too";
    EXPECT_TRUE(store.logonUser(L"bob", L"LAB", L"bob")) << "other accounts log on";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(logon(L"wrong"));
    const auto computer = computerName();
    EXPECT_EQ(lockLines(*log), 1u);
    EXPECT_TRUE(log->has("Account " + computer +
                         "\\alice locked out after 10 failed logons within 600 seconds; its logons are refused for "
                         "600 seconds"));
    clock = 599;
    EXPECT_FALSE(logon(L"Alice-Pw1"));
    clock = 600;
    EXPECT_TRUE(logon(L"Alice-Pw1"));
}

TEST_F(StoreLockout, ThePolicyFileIsReadAgainWhenItChanges) {
    testutil::CapturedLogger log("Accounts");
    // Threshold 2 and duration 5: the second failure at 0 locks until 5, so the right password
    // fails at 0 and succeeds at 5. The second policy file turns locking off and uses the default
    // window, reporting the bad line with the file's path.
    writePolicy("threshold=2\nduration-seconds=5\n");
    EXPECT_FALSE(logon(L"wrong"));
    EXPECT_FALSE(logon(L"wrong"));
    EXPECT_FALSE(logon(L"Alice-Pw1"));
    clock = 5;
    EXPECT_TRUE(logon(L"Alice-Pw1"));

    writePolicy("threshold=0\nwindow-seconds=soon\n");
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(logon(L"wrong"));
    EXPECT_TRUE(logon(L"Alice-Pw1"));
    EXPECT_EQ(store.lockoutPolicy().window, seconds(600));
    EXPECT_TRUE(log->has("Lockout policy " + store.lockoutFile().string() +
                         " line 2: window-seconds = \"soon\" is not a whole number from 1 to 5999940; 600 is used"));
}

TEST_F(StoreLockout, ConcurrentWrongPasswordsLockOnceAtTheThreshold) {
    testutil::CapturedLogger log("Accounts");
    const auto alice = store.findAccount(L"", L"alice");
    ASSERT_TRUE(alice);
    // 8 threads × 5 attempts = 40 failures. Exactly 10 must be counted as wrong passwords and 30
    // refused as locked, with one lock logged, so counting and locking have to happen as a single
    // step per attempt. Bob's logons are interleaved to show they do not clear alice's count.
    constexpr int kThreads = 8, kEach = 5;
    std::atomic<int> wrongVerdicts{0}, lockedVerdicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const auto verdict = store.recordLogonAttempt(*alice, false);
                (verdict == LogonVerdict::WrongPassword ? wrongVerdicts : lockedVerdicts)++;
                store.logonUser(L"bob", L"LAB", L"bob");  // another account's logons meanwhile
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongVerdicts.load(), 10);
    EXPECT_EQ(lockedVerdicts.load(), kThreads * kEach - 10);
    EXPECT_EQ(lockLines(*log), 1u);
    EXPECT_TRUE(store.isLockedOut(*alice));
    EXPECT_FALSE(store.isLockedOut(*store.findAccount(L"LAB", L"bob")));
}

// More failed logons than the threshold within one minute ask for a
// warning, at most one a minute, each telling how many failed since the last.
TEST(FailedLogonRate, WarnsOnceAMinuteWhileFarAboveTheThreshold) {
    using std::chrono::milliseconds;
    struct Step {
        const char* what;
        int from;  // seconds
        int count;
        int everyMs;
        std::vector<std::uint64_t> warnings;  // the non-zero results
    };
    const std::vector<Step> steps = {
        {"the threshold within a minute: no warning", 0, 5, 10000, {}},
        {"one more within the minute", 50, 1, 0, {6}},
        {"the rest of that minute: no second warning", 51, 20, 400, {}},
        {"a minute after the warning, still flooding", 110, 6, 100, {21}},
        {"a slow trickle afterwards", 200, 4, 60000, {}},
    };
    // Threshold 5: first step, five failures at 1000-1040 s do not warn. The sixth at 1050 s is
    // more than 5 within a minute and returns 6. The 20 that follow stay inside that minute and
    // are silent. At 1110 s, 60 s after the warning, the first failure returns 20 + 1 = 21. The
    // trickle has one failure per minute and never warns.
    FailedLogonRate rate(5);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<std::uint64_t> warnings;
        for (int i = 0; i < step.count; ++i) {
            const auto now = Clock::time_point{} + seconds(1000 + step.from) + milliseconds(i * step.everyMs);
            if (const auto n = rate.count(now)) warnings.push_back(n);
        }
        EXPECT_EQ(warnings, step.warnings);
    }
}

// A store that cannot be read is warned of with its reason, once until the
// reason changes; a lock is warned of once. Nothing is told when all is well.
TEST(AccountStoreWarnings, TheReasonAStoreCannotBeReadOnceAndEachLockOnce) {
    testutil::TempDir dir;
    const auto file = dir.path() / "etc/kwqgateway/accounts";
    AccountStore store(file);
    std::vector<std::pair<AccountStore::Warning, std::string>> warnings;
    store.setWarningSink([&](AccountStore::Warning kind, const std::string& text) { warnings.emplace_back(kind, text); });
    // Returns the texts gathered so far and clears the list, so each check sees only what was
    // reported since the previous one.
    const auto told = [&] {
        std::vector<std::string> texts;
        for (const auto& [kind, text] : warnings) texts.push_back(text);
        warnings.clear();
        return texts;
    };
    const std::string unusable = "; no account can log on";

    EXPECT_FALSE(store.readable());
    // A second query with no file present adds no second warning: told() returns a single entry
    // covering both calls.
    EXPECT_FALSE(store.findAccount(L"", L"alice"));
    EXPECT_EQ(told(), std::vector<std::string>{"No account store at " + file.string() + unusable});

    // Makes the store's own path a directory, which is a new reason and so a new warning.
    std::filesystem::create_directories(file);
    EXPECT_FALSE(store.readable());
    EXPECT_EQ(told(), std::vector<std::string>{"The account store " + file.string() + " is a directory, not a file" +
                                               unusable});
    // The mode check stays silent on a directory.
    EXPECT_FALSE(accountFileModeWarning(file)) << "a directory has no mode to warn of";

    std::filesystem::remove(file);
    testutil::writeAccountStore(dir.path(), testutil::accountLine(".\\alice", L"Alice-Pw1"));
    EXPECT_TRUE(store.readable());
    EXPECT_TRUE(store.findAccount(L"", L"alice"));
    EXPECT_EQ(told(), std::vector<std::string>{});

    // A store under something that is no folder.
    AccountStore underFile(file / "accounts");
    underFile.setWarningSink([&](AccountStore::Warning kind, const std::string& text) { warnings.emplace_back(kind, text); });
    EXPECT_FALSE(underFile.readable());
    EXPECT_EQ(told(), std::vector<std::string>{"The account store " + (file / "accounts").string() +
                                               " cannot be read: Not a directory" + unusable});

    // The tenth wrong password locks; the remaining four are refused while locked and add no
    // warning, so there is exactly one. Its text must not contain the password that was tried.
    for (int i = 0; i < 14; ++i) EXPECT_FALSE(store.logonUser(L"alice", L".", L"wrong"));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, AccountStore::Warning::AccountLockedOut);
    EXPECT_NE(warnings[0].second.find("\\alice locked out after 10 failed logons"), std::string::npos);
    EXPECT_EQ(warnings[0].second.find("wrong"), std::string::npos);
}

TEST(AccountFileMode, AStoreReadableByGroupOrOthersIsNamedWithItsMode) {
    testutil::TempDir dir;
    const auto file = dir.path() / "accounts";
    // The store is written to etc/kwqgateway/accounts under dir, so dir/accounts does not exist
    // and gives no warning.
    EXPECT_FALSE(accountFileModeWarning(file)) << "no file, no warning";
    testutil::writeAccountStore(dir.path(), "");
    const auto store = dir.path() / "etc/kwqgateway/accounts";
    struct Row {
        mode_t mode;
        const char* readableBy;  // null: no warning
    };
    // Only read bits count: 0620 is writable by the group but not readable, so it gives no
    // warning. The mode is printed as four octal digits, e.g. "0640".
    for (const Row& row : {Row{0600, nullptr}, Row{0400, nullptr}, Row{0620, nullptr}, Row{0640, "group"},
                           Row{0604, "others"}, Row{0666, "group and others"}}) {
        SCOPED_TRACE(row.mode);
        ASSERT_EQ(::chmod(store.c_str(), row.mode), 0);
        const auto warning = accountFileModeWarning(store);
        if (!row.readableBy) {
            EXPECT_FALSE(warning) << *warning;
            continue;
        }
        ASSERT_TRUE(warning);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
        EXPECT_EQ(*warning, "The account store " + store.string() + " has mode " + mode + ": it is readable by " +
                                row.readableBy +
                                ", but it holds NT hashes, which log on like passwords; make it readable by its "
                                "owner only (chmod 600)");
    }
}

}  // namespace
}  // namespace kwq::platform
