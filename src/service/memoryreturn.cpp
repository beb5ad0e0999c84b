/*
 * Runs one background thread that, once per interval, asks the BlockPool how many blocks stayed
 * free since its previous look and gives back those above the reserve in small steps. start, stop
 * and wait share mutex_ and stopping_. wait is both the interval timer and the pause between
 * steps, so a stop cuts either one short.
 */
#include "service/memoryreturn.h"

#include <algorithm>

#include "common/log.h"

namespace kwq {
namespace {

KWQ_LOGGER("Memory")

}  // namespace

MemoryReturner::MemoryReturner(BlockPool* pool, Settings settings) : pool_(pool), settings_(settings) {}

MemoryReturner::~MemoryReturner() { stop(); }

void MemoryReturner::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null pool never starts a thread, and a second start while the thread runs is ignored.
    if (pool_ == nullptr || thread_.joinable()) return;
    // Reset so that a returner whose earlier thread was stopped and joined can run again.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void MemoryReturner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The join is skipped when stop runs on the returner's own thread, because joining itself
    // would throw.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool MemoryReturner::wait(std::chrono::milliseconds span) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns the predicate, so this is true when the span ran out and
    // false as soon as stopping_ was set.
    return !wake_.wait_for(lock, span, [this] { return stopping_; });
}

std::size_t MemoryReturner::check() {
    if (pool_ == nullptr) return 0;
    const std::size_t unused = pool_->takeLowWater();
    if (unused <= settings_.reserve) return 0;
    // With 100 blocks unused and a reserve of 64, the excess is 36. With 64 or fewer unused,
    // nothing is given back.
    const std::size_t excess = unused - settings_.reserve;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t given = pool_->release(excess, settings_.step, [this] { return wait(settings_.pause); });
    LOG4CPLUS_DEBUG(logger(), "Gave back " << given << " buffer blocks (" << given * BlockPool::kBlockSize / 1024
                                           << " KiB) that stayed free, in "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()
                                           << " ms");
    return given;
}

void MemoryReturner::run() {
    while (wait(settings_.interval)) check();
}

}  // namespace kwq
