#include "common/logthrottle.h"

#include <map>
#include <utility>

namespace kwq {

namespace {

std::string withCount(const std::string& text, std::size_t heldBack) {
    if (heldBack == 0) return text;
    return text + " (" + std::to_string(heldBack) + " more since the last such line)";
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

PeerLogThrottle::Line& PeerLogThrottle::lineOf(const void* site) {
    for (auto& line : lines_)
        if (line.site == site) return line;
    lines_.push_back(Line{site, LogThrottle(interval_, burst_), false, log4cplus::NOT_SET_LOG_LEVEL, {}, {}});
    return lines_.back();
}

// A line of a connection that its own throttle lets pass is held to its
// peer's too, with the count the connection held back before it: every
// line is either written or counted once, here or at the peer.
bool PeerLogThrottle::allowCarrying(const void* site, Clock::time_point now, std::size_t carried,
                                    std::size_t& heldBack) {
    std::shared_ptr<PeerLogThrottle> peer;
    std::size_t own = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LogThrottle& throttle = lineOf(site).throttle;
        throttle.add(carried);
        if (!throttle.allow(now, own)) return false;
        peer = peer_;
    }
    if (!peer) {
        heldBack = own;
        return true;
    }
    return peer->allowCarrying(site, now, own, heldBack);
}

void PeerLogThrottle::write(const void* site, log4cplus::LogLevel level, const log4cplus::Logger& logger,
                            const std::string& text, std::size_t heldBack, const char* file, int line,
                            const char* function) {
    logger.forcedLog(level, withCount(text, heldBack), file, line, function);
    remember(site, level, logger, text);
}

void PeerLogThrottle::remember(const void* site, log4cplus::LogLevel level, const log4cplus::Logger& logger,
                               const std::string& text) {
    std::shared_ptr<PeerLogThrottle> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Line& line = lineOf(site);
        line.known = true;
        line.level = level;
        line.logger = logger;
        line.text = text;
        peer = peer_;
    }
    if (peer) peer->remember(site, level, logger, text);
}

void PeerLogThrottle::carry(const void* site, std::size_t count, Clock::time_point now) {
    std::shared_ptr<PeerLogThrottle> peer;
    std::vector<Count> counts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        if (!peer) {
            Line& line = lineOf(site);
            line.throttle.add(count);
            std::size_t heldBack = 0;
            if (line.known && line.throttle.takeHeldBack(now, heldBack))
                counts.push_back(Count{line.level, line.logger, line.text, heldBack});
        }
    }
    if (peer) {
        peer->carry(site, count, now);
        return;
    }
    writeCounts(counts);
}

void PeerLogThrottle::flushDue(Clock::time_point now) { flush(now, false); }

void PeerLogThrottle::flushAll() { flush(Clock::now(), true); }

// A throttle with a peer hands every count it holds to the peer, which
// writes it within its own rate; one without writes those whose place may
// write at `now` (or all of them, `whateverTheRate`).
void PeerLogThrottle::flush(Clock::time_point now, bool whateverTheRate) {
    std::shared_ptr<PeerLogThrottle> peer;
    std::vector<std::pair<const void*, std::size_t>> handed;
    std::vector<Count> counts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        for (auto& line : lines_) {
            std::size_t heldBack = 0;
            if (line.throttle.heldBack() == 0) continue;
            if (peer)
                handed.emplace_back(line.site, line.throttle.handOver());
            else if (line.known && whateverTheRate)
                counts.push_back(Count{line.level, line.logger, line.text, line.throttle.handOver()});
            else if (line.known && line.throttle.takeHeldBack(now, heldBack))
                counts.push_back(Count{line.level, line.logger, line.text, heldBack});
        }
    }
    for (const auto& [site, count] : handed) peer->carry(site, count, now);
    writeCounts(counts);
}

void PeerLogThrottle::writeCounts(const std::vector<Count>& counts) {
    for (const auto& count : counts)
        if (count.logger.isEnabledFor(count.level))
            count.logger.forcedLog(count.level, withCount(count.text, count.heldBack));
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
