// Gives the memory that connections leave behind back to the system. The
// allocator keeps what a flood of connections freed in its arenas (in holes
// between blocks still in use, which trimming the top of a heap never
// reaches); a thread of its own looks at the number of open connections
// every interval and, once it has fallen well below the highest number
// seen since the last return, has the allocator release every free page of
// every arena (malloc_trim). So a quiet gateway comes back close to its
// idle size within about an interval of a flood's end, and floods one
// after another do not ratchet it up, while a busy one is not disturbed
// for nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace kwq {

class MemoryReturner {
public:
    using Count = std::function<std::size_t()>;

    // `count` gives the number of open connections; a fall of at least
    // `drop` from the highest number seen returns the free memory.
    MemoryReturner(Count count, std::chrono::milliseconds interval, std::size_t drop);
    // Stops the thread.
    ~MemoryReturner();
    MemoryReturner(const MemoryReturner&) = delete;
    MemoryReturner& operator=(const MemoryReturner&) = delete;

    void start();
    void stop();

    // One look: true when it returned the memory (also for tests).
    bool check();

    // The usual interval and fall: 10 s, and 16 connections (a few MiB).
    static constexpr std::chrono::milliseconds kInterval{10000};
    static constexpr std::size_t kDrop = 16;

private:
    void run();

    const Count count_;
    const std::chrono::milliseconds interval_;
    const std::size_t drop_;
    std::size_t highest_ = 0;  // since the last return (the thread's)
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kwq
