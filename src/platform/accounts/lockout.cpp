/*
 * Parses the lockout policy text and tracks failed logons, both per account and across all
 * accounts. parseLockoutPolicy starts from the LockoutPolicy defaults and lets each valid line
 * override them. Each rejected line adds a message to problems. LogonLockout::attempt keeps, per
 * account name, the times of failures within the window and locks the account for the duration
 * once their count reaches the threshold. Both attempt and isLocked first call expire to lift a
 * lock that has run out. FailedLogonRate counts every failed logon and reports the count since its
 * last report, at most once per period.
 */
#include "platform/accounts/lockout.h"

#include <sstream>
#include <utility>

namespace kwq::platform {
namespace {

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A whole decimal number from `low` to `high`, nothing else on the value.
bool parseNumber(const std::string& text, std::uint64_t low, std::uint64_t high, std::uint64_t& out) {
    // Twelve digits keep value below 10^12, so value * 10 cannot overflow; longer text is rejected
    // even if it is only leading zeros.
    if (text.empty() || text.size() > 12) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// The largest lockout threshold and the longest window and duration the
// Windows policy editor takes (999 attempts, 99999 minutes).
constexpr std::uint64_t kMaxThreshold = 999;
// 99999 minutes is 5,999,940 seconds, the upper bound for both window-seconds and
// duration-seconds.
constexpr std::uint64_t kMaxSeconds = 99999ull * 60;

}  // namespace

LockoutPolicy parseLockoutPolicy(const std::string& text, std::vector<std::string>& problems) {
    LockoutPolicy policy;
    std::istringstream in(text);
    std::string raw;
    std::size_t lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        const std::string key = trim(line.substr(0, eq));
        // A line without '=' keeps the whole line as key and gets an empty value, which
        // parseNumber rejects, so a bare "threshold" is reported and not applied.
        const std::string value = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        std::uint64_t number = 0;
        if (key == "threshold") {
            // Zero is accepted here; attempt treats a zero threshold as never locking.
            if (parseNumber(value, 0, kMaxThreshold, number))
                policy.threshold = static_cast<std::uint32_t>(number);
            else
                problems.push_back(where + "threshold = \"" + value + "\" is not a whole number from 0 to 999; " +
                                   std::to_string(policy.threshold) + " is used");
        } else if (key == "window-seconds" || key == "duration-seconds") {
            // A later valid line overrides an earlier one, and a rejected line reports whichever
            // value is still in the field.
            auto& field = key == "window-seconds" ? policy.window : policy.duration;
            if (parseNumber(value, 1, kMaxSeconds, number))
                field = std::chrono::seconds(number);
            else
                problems.push_back(where + key + " = \"" + value + "\" is not a whole number from 1 to " +
                                   std::to_string(kMaxSeconds) + "; " + std::to_string(field.count()) + " is used");
        } else {
            problems.push_back(where + "\"" + line + "\" is not threshold=, window-seconds= or duration-seconds=; "
                                                     "the line is skipped");
        }
    }
    return policy;
}

void LogonLockout::expire(Entry& entry, Clock::time_point now) {
    // Clearing the failures too means an account whose lock ran out starts counting from zero.
    if (entry.locked && now >= entry.lockedUntil) {
        entry.locked = false;
        entry.failures.clear();
    }
}

LogonLockout::Result LogonLockout::attempt(const std::wstring& account, bool passwordMatches, Clock::time_point now,
                                           const LockoutPolicy& policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(account);
    if (it != entries_.end()) {
        expire(it->second, now);
        // A locked account is refused even with the right password, and the attempt is not
        // counted.
        if (it->second.locked) return {LogonVerdict::LockedOut, false};
    }
    if (passwordMatches) {
        // A right password erases the entry, which resets the account's failures.
        if (it != entries_.end()) entries_.erase(it);
        return {LogonVerdict::Accepted, false};
    }
    if (policy.threshold == 0) return {LogonVerdict::WrongPassword, false};
    Entry& entry = it != entries_.end() ? it->second : entries_[account];
    while (!entry.failures.empty() && now - entry.failures.front() >= policy.window) entry.failures.pop_front();
    entry.failures.push_back(now);
    // With threshold 3, the third failure within the window locks the account; only that attempt
    // returns true as the second member, so the caller can log the lock once.
    if (entry.failures.size() < policy.threshold) return {LogonVerdict::WrongPassword, false};
    entry.locked = true;
    entry.lockedUntil = now + policy.duration;
    entry.failures.clear();
    return {LogonVerdict::WrongPassword, true};
}

bool LogonLockout::isLocked(const std::wstring& account, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(account);
    if (it == entries_.end()) return false;
    expire(it->second, now);
    return it->second.locked;
}

std::uint64_t FailedLogonRate::count(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sinceWarning_;
    // The latest threshold + 1 times tell whether more than the threshold
    // fell within the period; older ones are not kept.
    recent_.push_back(now);
    // Keeping threshold + 1 times is enough: more than threshold fell within the period exactly
    // when all of them are within it.
    if (recent_.size() > threshold_ + 1u) recent_.pop_front();
    while (!recent_.empty() && now - recent_.front() >= kPeriod) recent_.pop_front();
    if (recent_.size() <= threshold_) return 0;
    if (warned_ && now - lastWarning_ < kPeriod) return 0;
    warned_ = true;
    lastWarning_ = now;
    // Returns the failures counted since the last report and restarts that count.
    return std::exchange(sinceWarning_, 0);
}

}  // namespace kwq::platform
