/*
 * Runs blocking host-name lookups on a small set of pool threads so that a caller can give up at
 * its deadline without being stuck inside the resolver. `resolve` queues a shared `Lookup` under
 * `mutex_` and wakes one thread through `queued_`, then waits outside the lock on the lookup's
 * eventfd. `run` takes lookups from the queue, calls `resolver_` with the lock released, and hands
 * the result back through `finish`. `stop` raises `generation_` so that the threads of the current
 * run exit, fails every queued lookup and joins the threads. A pool starts itself on its first
 * lookup while IDLE, but refuses lookups once STOPPED until `start` is called again.
 */
#include "radu/hostresolverpool.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <system_error>

namespace kwq {

using Clock = std::chrono::steady_clock;

namespace {

// A result that carries only an error message; every other field keeps its default.
ResolveResult failure(std::string error) {
    ResolveResult result;
    result.error = std::move(error);
    return result;
}

}  // namespace

// One queued lookup, shared by its waiter and the pool's thread that runs
// it; `done` becomes readable once `result` is set (under the pool's lock).
struct HostResolverPool::Lookup {
    std::string name;
    std::string service;
    Clock::time_point until;
    UniqueFd done = makeEventFd();
    bool finished = false;
    ResolveResult result;
};

// A thread count of 0 becomes 1; a `queueBound` of 0 refuses every lookup, because the size check
// in `resolve` is then always met.
HostResolverPool::HostResolverPool(BlockingResolver resolver, std::size_t threads, std::size_t queueBound)
    : resolver_(std::move(resolver)), threadLimit_(std::max<std::size_t>(threads, 1)), queueBound_(queueBound) {}

HostResolverPool::~HostResolverPool() { stop(); }

void HostResolverPool::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    startLocked();
}

void HostResolverPool::startLocked() {
    state_ = State::RUNNING;
    try {
        // Counts up from the threads already present, so calling start on a running pool adds
        // none; each new thread captures the generation current now.
        while (threads_.size() < threadLimit_)
            threads_.emplace_back([this, generation = generation_] { run(generation); });
    } catch (const std::system_error&) {
        // The threads made serve alone; a pool without one refuses lookups.
    }
}

std::size_t HostResolverPool::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void HostResolverPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::STOPPED;
        // Every waiting thread sees its captured generation differ from this one, so its wait
        // predicate returns and the thread exits even if lookups remain queued.
        ++generation_;
        for (const auto& lookup : queue_) finish(*lookup, failure("no resolver thread: the resolvers are stopped"));
        queue_.clear();
        // The join happens outside the lock because the threads take `mutex_` again to finish
        // their lookups; joining under it would block both sides.
        threads.swap(threads_);
    }
    queued_.notify_all();
    for (auto& thread : threads) thread.join();
}

void HostResolverPool::finish(Lookup& lookup, ResolveResult result) {
    // The result is stored before `finished` is set, and the eventfd is written last, so a waiter
    // that wakes and takes the lock finds both.
    lookup.result = std::move(result);
    lookup.finished = true;
    ::eventfd_write(lookup.done.get(), 1);
}

ResolveResult HostResolverPool::resolve(const std::string& name, const std::string& service,
                                        std::chrono::milliseconds deadline, const HostCancel* cancel) {
    std::shared_ptr<Lookup> lookup;
    try {
        // Creating the Lookup also opens its eventfd; a std::system_error from that becomes a
        // failed result instead of an exception.
        lookup = std::make_shared<Lookup>(Lookup{name, service, Clock::now() + deadline});
    } catch (const std::system_error& e) {
        return failure(std::string("no resolver thread: ") + e.what());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::STOPPED) return failure("no resolver thread: the resolvers are stopped");
        if (state_ == State::IDLE) startLocked();
        if (threads_.empty()) return failure("no resolver thread could be started");
        // With the default bound of 32 and 32 lookups queued, the 33rd is refused at once.
        if (queue_.size() >= queueBound_)
            return failure("no resolver thread: " + std::to_string(queue_.size()) + " lookups wait already");
        queue_.push_back(lookup);
    }
    queued_.notify_one();
    // Waits without the lock until the eventfd is readable, the lookup's own deadline passes, or
    // `cancel` fires.
    const std::error_code error = waitReady(lookup->done.get(), POLLIN, lookup->until, cancel);
    std::lock_guard<std::mutex> lock(mutex_);
    // `finished` is checked under the lock whatever the wait returned, so a result that lands just
    // as the wait ends is still used.
    if (lookup->finished) return std::move(lookup->result);
    // Given up: a lookup still queued leaves the queue; one under way ends
    // on its thread, which drops its result.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), lookup), queue_.end());
    // A 10000 ms deadline gives "timed out after 10000 ms"; any other wait error, such as a
    // cancellation, gives its own message.
    return failure(error == std::errc::timed_out ? "timed out after " + std::to_string(deadline.count()) + " ms"
                                                 : error.message());
}

void HostResolverPool::run(std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        queued_.wait(lock, [&] { return generation_ != generation || !queue_.empty(); });
        // The generation is checked before the queue, so a thread from a stopped run leaves even
        // when a restart has already queued new work.
        if (generation_ != generation) return;
        // The shared_ptr keeps the lookup alive after its waiter has returned and dropped its own
        // reference.
        const std::shared_ptr<Lookup> lookup = std::move(queue_.front());
        queue_.pop_front();
        // Its waiter has given up already, or is about to.
        if (Clock::now() >= lookup->until) continue;
        // The lock is released while the resolver runs, so other threads, new lookups and stop are
        // not held up by a slow lookup.
        lock.unlock();
        ResolveResult result;
        try {
            result = resolver_(lookup->name, lookup->service);
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        lock.lock();
        finish(*lookup, std::move(result));
    }
}

ResolveResult resolveHostWithin(HostResolverPool& pool, const std::string& name, const std::string& service,
                                std::chrono::milliseconds deadline, const HostCancel* cancel) {
    // A cancelled caller is refused before any work, including the numeric shortcut.
    if (cancel && cancel->cancelled()) return failure(std::make_error_code(std::errc::operation_canceled).message());
    ResolveResult numeric = resolveNumericHost(name, service);
    // A numeric address is returned at once on the calling thread; only other names go to the
    // pool.
    if (numeric.ok) return numeric;
    return pool.resolve(name, service, deadline, cancel);
}

}  // namespace kwq
