#include "common/blockpool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kwq {

namespace {

std::atomic<BlockPool*> programPool{nullptr};

std::uint64_t headOf(std::uint64_t tag, std::uint32_t topPlusOne) { return (tag << 32) | topPlusOne; }

// The range is kept out of transparent huge pages: where they are on for
// every mapping, the kernel's background collapse would make a whole 2 MiB
// resident again around one block in use, undoing what was given back.
void* reserve(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, bytes, MADV_NOHUGEPAGE);  // a kernel without huge pages refuses it: nothing to keep out
    return p;
}

}  // namespace

BlockPool::BlockPool(std::size_t capacity) {
    if (capacity == 0 || capacity > 0xFFFFFFFEu) return;
    void* blocks = reserve(capacity * kBlockSize);
    void* links = reserve(capacity * sizeof(std::atomic<std::uint32_t>));
    if (blocks == nullptr || links == nullptr) {
        if (blocks != nullptr) ::munmap(blocks, capacity * kBlockSize);
        if (links != nullptr) ::munmap(links, capacity * sizeof(std::atomic<std::uint32_t>));
        return;
    }
    base_ = static_cast<unsigned char*>(blocks);
    next_ = static_cast<std::atomic<std::uint32_t>*>(links);  // zero pages: every link starts at 0
    capacity_ = capacity;
}

BlockPool::~BlockPool() {
    if (base_ == nullptr) return;
    ::munmap(base_, capacity_ * kBlockSize);
    ::munmap(next_, capacity_ * sizeof(std::atomic<std::uint32_t>));
}

BlockPool* BlockPool::program() { return programPool.load(std::memory_order_acquire); }

void BlockPool::setProgram(BlockPool* pool) { programPool.store(pool, std::memory_order_release); }

void BlockPool::push(Stack& stack, std::uint32_t block) {
    std::uint64_t head = stack.head.load(std::memory_order_relaxed);
    for (;;) {
        next_[block].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
        if (stack.head.compare_exchange_weak(head, headOf((head >> 32) + 1, block + 1), std::memory_order_release,
                                             std::memory_order_relaxed))
            return;
    }
}

bool BlockPool::pop(Stack& stack, std::uint32_t& block) {
    std::uint64_t head = stack.head.load(std::memory_order_acquire);
    for (;;) {
        const auto top = static_cast<std::uint32_t>(head);
        if (top == 0) return false;
        // A link read after another thread took the block is stale, but then
        // the tag has changed and the exchange fails.
        const std::uint32_t next = next_[top - 1].load(std::memory_order_relaxed);
        if (stack.head.compare_exchange_weak(head, headOf((head >> 32) + 1, next), std::memory_order_acquire,
                                             std::memory_order_acquire)) {
            block = top - 1;
            return true;
        }
    }
}

// Threads take shards in turn, so that a few busy threads seldom meet on
// one stack.
std::uint32_t BlockPool::shardOfThisThread() const {
    static std::atomic<std::uint32_t> nextShard{0};
    thread_local const std::uint32_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

void* BlockPool::allocate() {
    if (base_ == nullptr) return nullptr;
    std::uint32_t block = 0;
    const std::uint32_t own = shardOfThisThread();
    for (std::uint32_t i = 0; i < kShards; ++i) {
        if (!pop(resident_[(own + i) % kShards], block)) continue;
        const std::size_t left = residentFree_.fetch_sub(1, std::memory_order_relaxed) - 1;
        if (left < lowWater_.load(std::memory_order_relaxed)) lowWater_.store(left, std::memory_order_relaxed);
        inUse_.fetch_add(1, std::memory_order_relaxed);
        return base_ + static_cast<std::size_t>(block) * kBlockSize;
    }
    if (!pop(released_, block)) {
        block = untouched_.fetch_add(1, std::memory_order_relaxed);
        if (block >= capacity_) {
            untouched_.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
    }
    inUse_.fetch_add(1, std::memory_order_relaxed);
    return base_ + static_cast<std::size_t>(block) * kBlockSize;
}

// The count goes up before the block can be taken, so that it is never
// below the blocks on the stacks.
void BlockPool::deallocate(void* p) {
    inUse_.fetch_sub(1, std::memory_order_relaxed);
    residentFree_.fetch_add(1, std::memory_order_relaxed);
    push(resident_[shardOfThisThread()], blockOf(p));
}

std::size_t BlockPool::takeLowWater() {
    const std::size_t now = residentFree_.load(std::memory_order_relaxed);
    return std::min(lowWater_.exchange(now, std::memory_order_relaxed), now);
}

// Pages that lie wholly inside the blocks of a run of neighbours go back;
// a page shared with a block outside the run stays.
std::size_t BlockPool::release(std::size_t count, std::size_t step, const std::function<bool()>& betweenSteps) {
    if (base_ == nullptr || count == 0) return 0;
    std::vector<std::uint32_t> taken;
    taken.reserve(std::min(count, capacity_));
    for (std::uint32_t shard = 0; shard < kShards && taken.size() < count; ++shard) {
        std::uint32_t block = 0;
        while (taken.size() < count && pop(resident_[shard], block)) taken.push_back(block);
    }
    std::sort(taken.begin(), taken.end());
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    step = std::max<std::size_t>(step, 1);
    std::size_t given = 0;
    for (; given < taken.size(); given = std::min(given + step, taken.size())) {
        if (given > 0 && betweenSteps && !betweenSteps()) break;
        const std::size_t end = std::min(given + step, taken.size());
        for (std::size_t i = given; i < end;) {
            std::size_t j = i + 1;
            while (j < end && taken[j] == taken[j - 1] + 1) ++j;
            const auto from = reinterpret_cast<std::uintptr_t>(base_ + static_cast<std::size_t>(taken[i]) * kBlockSize);
            const auto to = reinterpret_cast<std::uintptr_t>(base_ + static_cast<std::size_t>(taken[j - 1] + 1) * kBlockSize);
            const std::uintptr_t first = (from + page - 1) & ~(page - 1), last = to & ~(page - 1);
            if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
            i = j;
        }
        for (std::size_t i = given; i < end; ++i) push(released_, taken[i]);
    }
    // What was not given back is free and resident as before.
    for (std::size_t i = given; i < taken.size(); ++i) push(resident_[i % kShards], taken[i]);
    residentFree_.fetch_sub(given, std::memory_order_relaxed);
    return given;
}

}  // namespace kwq
