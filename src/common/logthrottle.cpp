#include "common/logthrottle.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kwq {

namespace {

std::string withCount(const std::string& text, std::size_t heldBack, bool otherReasons) {
    if (heldBack == 0) return text;
    return text + " (" + std::to_string(heldBack) +
           (otherReasons ? " more for other reasons since the last such line)" : " more since the last such line)");
}

std::string_view reasonKey(std::string_view reason) {
    return reason.substr(0, PeerLogThrottle::kReasonLength);
}

}  // namespace

PeerLogThrottle::~PeerLogThrottle() {
    try {
        flushAll();
    } catch (...) {
        // A count that cannot be written is lost; the connection ends all the same.
    }
}

void PeerLogThrottle::setPeer(std::shared_ptr<PeerLogThrottle> peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = std::move(peer);
}

std::shared_ptr<PeerLogThrottle> PeerLogThrottle::peer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_;
}

// The entry of a place and reason. A new reason of a place that holds its
// bound of reasons first makes room by forgetting those at rest (nothing
// held back, the whole burst free: a new entry would act the same), and
// else is counted with the place's other reasons.
PeerLogThrottle::Line& PeerLogThrottle::lineOf(const void* place, std::string_view reason, bool otherReason,
                                               Clock::time_point now) {
    reason = reasonKey(reason);
    std::size_t reasons = 0;
    for (auto& line : lines_) {
        if (line.place != place || line.otherReason) continue;
        if (!otherReason && line.reason == reason) return line;
        ++reasons;
    }
    if (!otherReason && reasons >= kReasonsPerPlace) {
        const auto atRest = [&](const Line& line) {
            return line.place == place && !line.otherReason && line.throttle.idle(now);
        };
        const auto before = lines_.size();
        lines_.erase(std::remove_if(lines_.begin(), lines_.end(), atRest), lines_.end());
        reasons -= before - lines_.size();
    }
    if (!otherReason && reasons < kReasonsPerPlace) {
        lines_.push_back(Line{place, std::string(reason), false, LogThrottle(interval_, burst_), {}});
        return lines_.back();
    }
    for (auto& line : lines_)
        if (line.place == place && line.otherReason) return line;
    lines_.push_back(Line{place, std::string(), true, LogThrottle(interval_, burst_), {}});
    return lines_.back();
}

bool PeerLogThrottle::admit(const void* place, std::string_view reason, Clock::time_point now, Admitted& admitted) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line& line = lineOf(place, reason, false, now);
    if (!line.throttle.allow(now, admitted.heldBack)) return false;
    admitted.place = place;
    admitted.reason = line.reason;
    admitted.otherReason = line.otherReason;
    admitted.now = now;
    return true;
}

bool PeerLogThrottle::write(Admitted& admitted, log4cplus::LogLevel level, const log4cplus::Logger& logger,
                            const std::string& text, const char* file, int line, const char* function) {
    const Text last{level, logger, text};
    std::shared_ptr<PeerLogThrottle> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lineOf(admitted.place, admitted.reason, admitted.otherReason, admitted.now).last = last;
        peer = peer_;
    }
    const std::size_t carried = admitted.heldBack;
    if (peer && !peer->pass(admitted, last, carried)) return false;
    logger.forcedLog(level, withCount(text, admitted.heldBack, admitted.otherReason), file, line, function);
    return true;
}

// A connection's line, held to this throttle's rate with the count the
// connection held back before it: every line is either written or counted
// once, at the connection or here. On the way up `admitted` takes the
// count to write and whether it is one of other reasons.
bool PeerLogThrottle::pass(Admitted& admitted, const Text& text, std::size_t carried) {
    std::shared_ptr<PeerLogThrottle> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Line& line = lineOf(admitted.place, admitted.reason, admitted.otherReason, admitted.now);
        line.last = text;
        line.throttle.add(carried);
        if (!line.throttle.allow(admitted.now, admitted.heldBack)) return false;
        admitted.otherReason = line.otherReason;
        peer = peer_;
    }
    return !peer || peer->pass(admitted, text, admitted.heldBack);
}

// A count of a connection: without a peer it is written at once when its
// line may be written at `now`, else by a later flush; the text it comes
// with is its line's when this throttle has none.
void PeerLogThrottle::take(Count count, Clock::time_point now) {
    std::shared_ptr<PeerLogThrottle> peer;
    std::vector<Count> counts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        if (!peer) {
            Line& line = lineOf(count.place, count.reason, count.otherReason, now);
            if (!line.last.known()) line.last = count.last;
            line.throttle.add(count.heldBack);
            std::size_t heldBack = 0;
            if (line.last.known() && line.throttle.takeHeldBack(now, heldBack))
                counts.push_back(Count{line.place, line.reason, line.otherReason, line.last, heldBack});
        }
    }
    if (peer)
        peer->take(std::move(count), now);
    else
        writeCounts(counts);
}

void PeerLogThrottle::flushDue(Clock::time_point now) { flush(now, false); }

void PeerLogThrottle::flushAll() { flush(Clock::now(), true); }

// A throttle with a peer hands every count it holds to the peer, which
// writes it within its own rate; one without writes those whose line may
// be written at `now` (or all of them, `whateverTheRate`). Entries at rest
// are forgotten.
void PeerLogThrottle::flush(Clock::time_point now, bool whateverTheRate) {
    std::shared_ptr<PeerLogThrottle> peer;
    std::vector<Count> handed, counts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        for (auto& line : lines_) {
            if (line.throttle.heldBack() == 0) continue;
            std::size_t heldBack = 0;
            if (peer)
                handed.push_back(Count{line.place, line.reason, line.otherReason, line.last, line.throttle.handOver()});
            else if (line.last.known() && whateverTheRate)
                counts.push_back(Count{line.place, line.reason, line.otherReason, line.last, line.throttle.handOver()});
            else if (line.last.known() && line.throttle.takeHeldBack(now, heldBack))
                counts.push_back(Count{line.place, line.reason, line.otherReason, line.last, heldBack});
        }
        const auto atRest = [&](const Line& line) { return line.throttle.idle(now); };
        lines_.erase(std::remove_if(lines_.begin(), lines_.end(), atRest), lines_.end());
    }
    for (auto& count : handed) peer->take(std::move(count), now);
    writeCounts(counts);
}

void PeerLogThrottle::writeCounts(const std::vector<Count>& counts) {
    for (const auto& count : counts)
        if (count.last.logger.isEnabledFor(count.last.level))
            count.last.logger.forcedLog(count.last.level,
                                        withCount(count.last.text, count.heldBack, count.otherReason));
}

void PeerLogThrottle::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::size_t PeerLogThrottle::heldBack() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t sum = 0;
    for (const auto& line : lines_) sum += line.throttle.heldBack();
    return sum;
}

bool PeerLogThrottle::idle(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_)
        if (!line.throttle.idle(now)) return false;
    return true;
}

// ---- the peers of the process -----------------------------------------------------

namespace {

struct PeerRegistry {
    std::mutex mutex;
    const std::shared_ptr<PeerLogThrottle> strangers = std::make_shared<PeerLogThrottle>();
    std::map<std::wstring, std::shared_ptr<PeerLogThrottle>> accounts;  // mutex

    // Every throttle, and the accounts no connection uses any more whose
    // throttle has nothing to remember are forgotten: a new one would act
    // the same.
    std::vector<std::shared_ptr<PeerLogThrottle>> all(PeerLogThrottle::Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<PeerLogThrottle>> out{strangers};
        for (auto it = accounts.begin(); it != accounts.end();) {
            if (it->second.use_count() == 1 && it->second->idle(now)) {
                it = accounts.erase(it);
                continue;
            }
            out.push_back(it->second);
            ++it;
        }
        return out;
    }
};

// Never destroyed: a connection may log through it until the process ends.
PeerRegistry& peerRegistry() {
    static PeerRegistry* const registry = new PeerRegistry;
    return *registry;
}

}  // namespace

namespace PeerLogThrottles {

std::shared_ptr<PeerLogThrottle> strangers() { return peerRegistry().strangers; }

std::shared_ptr<PeerLogThrottle> account(const std::wstring& sid) {
    auto& registry = peerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& throttle = registry.accounts[sid];
    if (!throttle) throttle = std::make_shared<PeerLogThrottle>(std::chrono::seconds(1), kAccountBurst);
    return throttle;
}

void flushDue() {
    const auto now = PeerLogThrottle::Clock::now();
    for (const auto& throttle : peerRegistry().all(now)) throttle->flushDue(now);
}

void flushAll() {
    for (const auto& throttle : peerRegistry().all(PeerLogThrottle::Clock::now())) throttle->flushAll();
}

void forget() {
    auto& registry = peerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.strangers->forget();
    for (auto& entry : registry.accounts) entry.second->forget();
    registry.accounts.clear();
}

}  // namespace PeerLogThrottles

}  // namespace kwq
