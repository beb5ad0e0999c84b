// Keeps a line that can repeat many times a second (a failed accept while
// descriptors run out, a PDU a peer sends again and again) to one per
// interval, counting the ones held back.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace kwq {

// One line. Used by one thread at a time.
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

// The lines of one connection that its peer can cause at will, each held
// apart by the place that logs it (`site`, the address of something static
// of that place): the first as always, then at most one an interval. Safe
// for several threads (a connection's channels and its processing thread).
// Holds an entry for each place that logged on the connection, a handful.
class PeerLogThrottle {
public:
    explicit PeerLogThrottle(LogThrottle::Clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    bool allow(const void* site, std::size_t& heldBack) { return allow(site, LogThrottle::Clock::now(), heldBack); }

    bool allow(const void* site, LogThrottle::Clock::time_point now, std::size_t& heldBack) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& line : lines_)
            if (line.first == site) return line.second.allow(now, heldBack);
        lines_.emplace_back(site, LogThrottle(interval_));
        return lines_.back().second.allow(now, heldBack);
    }

private:
    std::mutex mutex_;
    LogThrottle::Clock::duration interval_;
    std::vector<std::pair<const void*, LogThrottle>> lines_;
};

}  // namespace kwq

// Logs `message` at LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, FATAL) through
// `throttle` (a PeerLogThrottle), the place of the call telling the line
// apart; a line that follows lines held back ends with their count. The
// message is built only when it is written.
#define KWQ_LOG_PEER_LINE(throttle, LEVEL, loggerExpr, message)                                           \
    do {                                                                                                   \
        static const char kwqPeerLineSite = 0;                                                             \
        KWQ_LOG_PEER_LINE_AT(throttle, &kwqPeerLineSite, LEVEL, loggerExpr, message);                      \
    } while (0)

// The same with the line told apart by `site` (a place that logs several
// texts, each a static string, passes the text).
#define KWQ_LOG_PEER_LINE_AT(throttle, site, LEVEL, loggerExpr, message)                                   \
    do {                                                                                                   \
        const log4cplus::Logger& kwqPeerLogger = (loggerExpr);                                             \
        std::size_t kwqHeldBack = 0;                                                                       \
        if (kwqPeerLogger.isEnabledFor(log4cplus::LEVEL##_LOG_LEVEL) &&                                    \
            (throttle).allow((site), kwqHeldBack)) {                                                       \
            if (kwqHeldBack == 0)                                                                          \
                LOG4CPLUS_##LEVEL(kwqPeerLogger, message);                                                 \
            else                                                                                           \
                LOG4CPLUS_##LEVEL(kwqPeerLogger, message << " (" << kwqHeldBack << " more since the last such line)"); \
        }                                                                                                  \
    } while (0)
