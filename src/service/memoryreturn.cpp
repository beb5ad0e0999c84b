#include "service/memoryreturn.h"

#include <malloc.h>

#include <algorithm>

#include "common/log.h"

namespace kwq {
namespace {

KWQ_LOGGER("Memory")

}  // namespace

MemoryReturner::MemoryReturner(Count count, std::chrono::milliseconds interval, std::size_t drop)
    : count_(std::move(count)), interval_(interval), drop_(drop) {}

MemoryReturner::~MemoryReturner() { stop(); }

void MemoryReturner::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void MemoryReturner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool MemoryReturner::check() {
    const std::size_t now = count_();
    highest_ = std::max(highest_, now);
    if (highest_ - now < drop_) return false;
    const auto start = std::chrono::steady_clock::now();
    ::malloc_trim(0);
    LOG4CPLUS_DEBUG(logger(), "Returned free memory after " << highest_ - now << " connections closed, in "
                                                            << std::chrono::duration_cast<std::chrono::microseconds>(
                                                                   std::chrono::steady_clock::now() - start)
                                                                   .count()
                                                            << " us");
    highest_ = now;
    return true;
}

void MemoryReturner::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
        if (stopping_) break;
        lock.unlock();
        check();
        lock.lock();
    }
}

}  // namespace kwq
