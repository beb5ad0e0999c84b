// Keeps a line that can repeat many times a second (a failed accept while
// descriptors run out, a PDU a peer sends again and again, a connection
// that a stranger opens again and again) to one per interval, counting the
// ones held back.
//
// Who decides how much is logged
// ------------------------------
// Every line that a peer can cause goes through the throttle of that peer
// (PeerLogThrottles): all connections without credentials are one peer,
// each account another, whatever the number of their connections. A place
// that logs writes its line the first time for each reason, then at most
// one an interval (an account may use a small burst first, so that the
// lines of its usual few connections all show), the next line that is
// written ending with the count of those held back. A line that a
// connection can repeat goes through the connection's own throttle first
// (one a second for that connection), and what it lets pass then through
// its peer's. A count still held back is written when its connection
// ends, within the peer's rate, and the rest by the peer's flush (once a
// second) or at the server's stop.
#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kwq {

// One line: at most `burst` at once, then one each interval. Used by one
// thread at a time.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval, std::size_t burst = 1)
        : interval_(interval), burst_(burst == 0 ? 1 : burst) {}

    // Whether the line may be logged at `now`. When it may, `heldBack` is the
    // number of lines held back since the last one logged.
    bool allow(Clock::time_point now, std::size_t& heldBack) {
        if (!mayWrite(now)) {
            ++heldBack_;
            return false;
        }
        take(now, heldBack);
        return true;
    }

    // Counts `count` lines held back elsewhere (a connection's own throttle)
    // with those held back here.
    void add(std::size_t count) { heldBack_ += count; }

    // The count held back, when there is one and a line may be written at
    // `now`: it is then taken, as a written line is.
    bool takeHeldBack(Clock::time_point now, std::size_t& heldBack) {
        if (heldBack_ == 0 || !mayWrite(now)) return false;
        take(now, heldBack);
        return true;
    }

    std::size_t heldBack() const { return heldBack_; }
    // The count held back, handed to whoever writes it (the peer).
    std::size_t handOver() {
        const std::size_t count = heldBack_;
        heldBack_ = 0;
        return count;
    }

    // Nothing held back and the whole burst free again: forgetting this
    // throttle changes nothing.
    bool idle(Clock::time_point now) const { return heldBack_ == 0 && (!started_ || now >= full_); }

private:
    // `full_` is when the whole burst is free again; each line written moves
    // it one interval on from now, or from itself when it is later.
    bool mayWrite(Clock::time_point now) const {
        return !started_ || now >= full_ - interval_ * static_cast<Clock::rep>(burst_ - 1);
    }
    void take(Clock::time_point now, std::size_t& heldBack) {
        full_ = (started_ && full_ > now ? full_ : now) + interval_;
        started_ = true;
        heldBack = heldBack_;
        heldBack_ = 0;
    }

    Clock::duration interval_;
    std::size_t burst_;
    Clock::time_point full_{};
    bool started_ = false;
    std::size_t heldBack_ = 0;
};

// The lines that a connection (or a peer) can cause at will, each held
// apart by the place that logs it (the address of a static of that place)
// and its reason (an error's text, the address a logon came from; empty
// where a place has one reason): a line is held back only in favour of
// one of its own place and reason, never in place of another. A place
// keeps at most kReasonsPerPlace reasons that are in the middle of their
// interval; the lines of further reasons share one more count, written as
// "... (3 more for other reasons since the last such line)". Safe for
// several threads (a connection's channels and its processing thread).
//
// A line goes up one road: the connection's throttle lets it pass (its
// text is then built) or counts it; what passes is held to the peer's
// throttle in turn with the count the connection held back before it, and
// is written or counted there. A count goes up the same way when the
// connection ends (or its flush runs): with the text of its last line, so
// that the peer writes it whoever the connection turned out to be.
class PeerLogThrottle {
public:
    using Clock = LogThrottle::Clock;

    // Reasons of one place held apart; a reason is told apart by its first
    // kReasonLength bytes.
    static constexpr std::size_t kReasonsPerPlace = 8;
    static constexpr std::size_t kReasonLength = 256;

    // A line that admit() let pass, until write() takes it.
    struct Admitted {
        const void* place = nullptr;
        std::string reason;
        bool otherReason = false;  // counted with the reasons beyond the bound
        std::size_t heldBack = 0;  // lines held back here before it
        Clock::time_point now{};
    };

    explicit PeerLogThrottle(Clock::duration interval = std::chrono::seconds(1), std::size_t burst = 1)
        : interval_(interval), burst_(burst) {}
    explicit PeerLogThrottle(std::shared_ptr<PeerLogThrottle> peer) : peer_(std::move(peer)) {}
    // The connection ends: what it holds back goes to its peer, which writes
    // it within its rate; without a peer it is written now.
    ~PeerLogThrottle();
    PeerLogThrottle(const PeerLogThrottle&) = delete;
    PeerLogThrottle& operator=(const PeerLogThrottle&) = delete;

    // Who the connection is (a stranger, then the account it logged on
    // with). What it holds back goes to the peer of the time it is handed on.
    void setPeer(std::shared_ptr<PeerLogThrottle> peer);
    std::shared_ptr<PeerLogThrottle> peer() const;

    // Whether a line of `place` and `reason` passes this throttle at `now`
    // (then its text is built and given to write()); counted here if not.
    bool admit(const void* place, std::string_view reason, Admitted& admitted) {
        return admit(place, reason, Clock::now(), admitted);
    }
    bool admit(const void* place, std::string_view reason, Clock::time_point now, Admitted& admitted);
    // Holds the line that admit() let pass to the peer's throttle, and
    // writes it with the count of those held back before it when that lets
    // it pass too (`admitted.heldBack` is then that count). Returns whether
    // it was written.
    bool write(Admitted& admitted, log4cplus::LogLevel level, const log4cplus::Logger& logger,
               const std::string& text, const char* file = nullptr, int line = -1, const char* function = nullptr);

    // Writes each count held back whose line may be written again at `now`,
    // as its last line with the count: "... (12 more since the last such
    // line)"; with a peer, hands every count to it.
    void flushDue(Clock::time_point now = Clock::now());
    // Writes (or hands on) every count held back, whatever the rate (the
    // server stops, the connection ends).
    void flushAll();

    // Drops every rate and count (tests: each starts as the first).
    void forget();

    // Lines held back and not yet written or handed to the peer.
    std::size_t heldBack() const;
    // Nothing held back, no line in the middle of its interval.
    bool idle(Clock::time_point now) const;

private:
    // The last line that came to an entry: what its count is written with.
    struct Text {
        log4cplus::LogLevel level = log4cplus::NOT_SET_LOG_LEVEL;
        log4cplus::Logger logger;
        std::string text;
        bool known() const { return level != log4cplus::NOT_SET_LOG_LEVEL; }
    };
    struct Line {
        const void* place;
        std::string reason;
        bool otherReason;
        LogThrottle throttle;
        Text last;
    };
    // A count on its way to the peer.
    struct Count {
        const void* place;
        std::string reason;
        bool otherReason;
        Text last;
        std::size_t heldBack;
    };

    // A line that passed a connection's throttle, with `carried` lines
    // held back there before it.
    bool pass(Admitted& admitted, const Text& text, std::size_t carried);
    // A count that a connection hands on.
    void take(Count count, Clock::time_point now);
    void flush(Clock::time_point now, bool whateverTheRate);
    Line& lineOf(const void* place, std::string_view reason, bool otherReason, Clock::time_point now);  // mutex_
    static void writeCounts(const std::vector<Count>& counts);

    mutable std::mutex mutex_;
    Clock::duration interval_ = std::chrono::seconds(1);
    std::size_t burst_ = 1;
    std::shared_ptr<PeerLogThrottle> peer_;
    std::vector<Line> lines_;
};

// The throttles of the gateway's peers, for the whole process.
namespace PeerLogThrottles {

// How many lines of one place an account may write at once before it is
// held to one a second: a minute's worth, saved up while it writes less.
constexpr std::size_t kAccountBurst = 60;

// The one throttle of every connection that has not authenticated.
std::shared_ptr<PeerLogThrottle> strangers();
// The throttle of an account (its SID text), shared by all its
// connections; kept while one of them lives and for as long as it
// matters after.
std::shared_ptr<PeerLogThrottle> account(const std::wstring& sid);
// Writes the counts whose interval has passed and forgets the accounts
// that no longer matter; the HTTPS server calls it once a second.
void flushDue();
// Writes every count still held back (the server stops).
void flushAll();
// Drops every rate and count of every peer, without writing (tests: each
// starts as if nothing had been logged before).
void forget();

}  // namespace PeerLogThrottles

}  // namespace kwq

// Logs `message` at LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, FATAL) through
// `throttle` (a PeerLogThrottle), the place of the call telling the line
// apart; a line that follows lines held back ends with their count. The
// message is built only when the line passes the throttle it is logged
// through.
#define KWQ_LOG_PEER_LINE(throttle, LEVEL, loggerExpr, message) \
    KWQ_LOG_PEER_LINE_FOR(throttle, std::string_view(), LEVEL, loggerExpr, message)

// The same for a place that logs for several reasons (an error's text, the
// address of a logon): held back per place and per `reason` (text).
#define KWQ_LOG_PEER_LINE_FOR(throttle, reason, LEVEL, loggerExpr, message)                               \
    do {                                                                                                   \
        static const char kwqPeerLinePlace = 0;                                                            \
        const log4cplus::Logger& kwqPeerLogger = (loggerExpr);                                             \
        if (kwqPeerLogger.isEnabledFor(log4cplus::LEVEL##_LOG_LEVEL)) {                                    \
            ::kwq::PeerLogThrottle& kwqPeerThrottle = (throttle);                                          \
            ::kwq::PeerLogThrottle::Admitted kwqAdmitted;                                                  \
            if (kwqPeerThrottle.admit(&kwqPeerLinePlace, (reason), kwqAdmitted)) {                         \
                std::ostringstream kwqPeerText;                                                            \
                kwqPeerText << message;                                                                    \
                kwqPeerThrottle.write(kwqAdmitted, log4cplus::LEVEL##_LOG_LEVEL, kwqPeerLogger,            \
                                      kwqPeerText.str(), __FILE__, __LINE__, LOG4CPLUS_MACRO_FUNCTION());  \
            }                                                                                              \
        }                                                                                                  \
    } while (0)
