// Gives the memory of the buffers of closed connections back to the system.
//
// The TLS buffers that make up most of what a connection holds live in the
// program's BlockPool; what connections free stays resident there for
// reuse. A thread of its own looks every interval at the blocks that stayed
// free the whole time since its last look (the pool's low-water mark) and
// gives all but a reserve of them back, in address order (so that pages
// between free neighbours go too), a step of a few blocks at a time,
// holding no lock that any other thread waits for. So every flood is seen,
// however short (each block a closed connection freed counts, nothing is
// sampled), the work follows what the flood left (the blocks it freed, not
// the size of the heap), and blocks that the connections still relaying
// keep taking and freeing stay resident.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "common/blockpool.h"

namespace kwq {

struct MemoryReturnSettings {
    std::chrono::milliseconds interval{1000};  // between two looks
    std::size_t reserve = 64;                  // free blocks kept resident (1.06 MiB)
    std::size_t step = 16;                     // blocks given back by one call (272 KiB)
    std::chrono::milliseconds pause{1};        // between two steps
};

class MemoryReturner {
public:
    using Settings = MemoryReturnSettings;

    // `pool` may be null (the sanitizer builds): nothing is ever given back.
    explicit MemoryReturner(BlockPool* pool, Settings settings = Settings());
    // Stops the thread.
    ~MemoryReturner();
    MemoryReturner(const MemoryReturner&) = delete;
    MemoryReturner& operator=(const MemoryReturner&) = delete;

    void start();
    void stop();

    // One look: gives back the blocks that stayed free since the last look,
    // beyond the reserve; the number given back.
    std::size_t check();

private:
    void run();
    // Waits `span`; false when the returner is stopping.
    bool wait(std::chrono::milliseconds span);

    BlockPool* const pool_;
    const Settings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kwq
