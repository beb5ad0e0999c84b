// Account lockout, as the local account lockout policy of Windows has it:
// `threshold` failed logons of one account within `window` lock the account
// for `duration`. A locked account is refused like a wrong password, also with
// the right one, and failures while it is locked do not count; a successful
// logon clears the count.
//
// The policy is the text file etc/kwqgateway/lockout under the machine root,
// one `key=value` a line ('#' starts a comment line):
//
//     threshold=10          failed logons that lock (0: never lock; at most 999)
//     window-seconds=600    the span those failures must fall in
//     duration-seconds=600  how long the account stays locked
//
// An absent file or key, or a value that is not a whole number in range,
// gives the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kwq::platform {

struct LockoutPolicy {
    std::uint32_t threshold = 10;
    std::chrono::seconds window{600};
    std::chrono::seconds duration{600};
};

// The policy of the file's text. Each line that cannot be used is described
// in `problems` (line number, key and value); its key keeps the default.
LockoutPolicy parseLockoutPolicy(const std::string& text, std::vector<std::string>& problems);

// The verdict on one logon attempt of an existing account.
enum class LogonVerdict {
    Accepted,       // the password matched and the account is not locked
    WrongPassword,  // counted; may have locked the account
    LockedOut,      // refused without looking at the password
};

// Failed logons per account and the locks they set. Thread-safe: logons run
// on several threads at once. Times come from the caller.
class LogonLockout {
public:
    using Clock = std::chrono::steady_clock;

    struct Result {
        LogonVerdict verdict = LogonVerdict::Accepted;
        bool lockedNow = false;  // this attempt locked the account
    };

    // One logon attempt of `account` (any stable key of the account) at `now`.
    Result attempt(const std::wstring& account, bool passwordMatches, Clock::time_point now,
                   const LockoutPolicy& policy);
    bool isLocked(const std::wstring& account, Clock::time_point now);

private:
    struct Entry {
        std::deque<Clock::time_point> failures;  // within the window, oldest first
        Clock::time_point lockedUntil{};
        bool locked = false;
    };
    // Ends a lock that has run out (the count starts anew).
    static void expire(Entry& entry, Clock::time_point now);

    std::mutex mutex_;
    std::map<std::wstring, Entry> entries_;
};

// Failed logons of every account (unknown names too) summed up for the
// operator: once more than `threshold` fail within one minute, far above
// what mistyped passwords give, each further one asks for a warning, at
// most one a minute. Thread-safe; times come from the caller.
class FailedLogonRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{60};
    static constexpr std::uint32_t kDefaultThreshold = 100;

    explicit FailedLogonRate(std::uint32_t threshold = kDefaultThreshold) : threshold_(threshold) {}

    // Counts one failed logon at `now`. When a warning is due: the number of
    // failed logons since the last warning (or the start of the count).
    std::uint64_t count(Clock::time_point now);

private:
    const std::uint32_t threshold_;
    std::mutex mutex_;
    std::deque<Clock::time_point> recent_;  // within the last period, oldest first
    std::uint64_t sinceWarning_ = 0;
    Clock::time_point lastWarning_{};
    bool warned_ = false;
};

}  // namespace kwq::platform
