// The resolvers of the tunnels' host names: a fixed set of threads that run
// the system resolver for lookups queued with their deadline. The system
// resolver cannot be interrupted, so a lookup runs on a thread that stays
// the pool's: a CreateChannel that gives up on its lookup leaves nothing of
// its own behind, and a resolver that never answers holds at most the
// pool's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radu/hostconnection.h"

namespace kwq {

class HostResolverPool {
public:
    // Four threads: a lookup that the system resolver answers takes
    // milliseconds, so four serve far more channel starts than the gateway
    // takes, while a resolver that hangs (a DNS server that does not answer
    // is retried for tens of seconds) holds four threads and no more.
    static constexpr std::size_t kThreads = 4;
    // 32 lookups may wait beside the four that run, one for each tunnel
    // that starts its channel at that moment (a tunnel resolves one name at
    // a time, and 30 tunnels is the connection limit out of the box); the
    // 33rd is refused at once rather than queued behind a resolver that
    // hangs, where it would wait its whole 10 s.
    static constexpr std::size_t kQueueBound = 32;

    explicit HostResolverPool(BlockingResolver resolver = resolveHostName, std::size_t threads = kThreads,
                              std::size_t queueBound = kQueueBound);
    // stop()
    ~HostResolverPool();
    HostResolverPool(const HostResolverPool&) = delete;
    HostResolverPool& operator=(const HostResolverPool&) = delete;

    // Starts the threads unless they run. A pool never started starts them
    // with its first lookup too (a gateway run without the service).
    void start();
    // Refuses every lookup that waits and every later one until the next
    // start, and joins the threads: a thread inside the system resolver is
    // waited for until its lookup ends.
    void stop();

    // Resolves `name` for `service` on a thread of the pool and waits at
    // most `deadline`, or until `cancel`: a lookup not started by then
    // leaves the queue, one under way ends on its thread and its result is
    // dropped. A full queue or a stopped pool refuses the lookup at once.
    ResolveResult resolve(const std::string& name, const std::string& service, std::chrono::milliseconds deadline,
                          const HostCancel* cancel = nullptr);

    // The lookups that wait for a thread.
    std::size_t waiting();

private:
    struct Lookup;
    enum class State { IDLE, RUNNING, STOPPED };

    void startLocked();  // under mutex_
    void run(std::uint64_t generation);
    // Hands `result` to the waiter of `lookup`, under mutex_.
    static void finish(Lookup& lookup, ResolveResult result);

    const BlockingResolver resolver_;
    const std::size_t threadLimit_;
    const std::size_t queueBound_;
    std::mutex mutex_;
    std::condition_variable queued_;
    State state_ = State::IDLE;
    // Counts the stops: a thread of an earlier run ends even when a start
    // follows at once.
    std::uint64_t generation_ = 0;
    std::deque<std::shared_ptr<Lookup>> queue_;
    std::vector<std::thread> threads_;
};

// A tunnel's host: a numeric address at once on the calling thread, any
// other name through `pool` within `deadline`. A literal needs no resolver
// thread, whose hand-back costs more than the connect.
ResolveResult resolveHostWithin(HostResolverPool& pool, const std::string& name, const std::string& service,
                                std::chrono::milliseconds deadline, const HostCancel* cancel = nullptr);

}  // namespace kwq
