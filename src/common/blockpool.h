// Blocks of 17 KiB for the buffers of TLS connections, kept apart from the
// allocator's heap so that what they held goes back to the system once
// they are free, block by block, without holding up anybody.
//
// Every TLS connection holds four buffers of 17 KiB for its life (the
// stream's record buffers in and out, the two halves of its BIO pair) and
// takes the library's record buffers of about 16.5 KiB for each record;
// together most of what a connection holds. In the allocator's heap, what a
// flood of connections freed stays behind in holes between blocks still in
// use, and giving it back (malloc_trim) walks every arena under its lock.
// Here the blocks lie one after the other, four to 17 pages (as tightly as
// the heap would hold them): the pages inside a free block, and those
// between free neighbours, go back with madvise, under no lock, a few at a
// time, while the others are allocated and freed on.
//
// Free blocks are kept resident for reuse until release() gives them back;
// given-back blocks are reused before untouched ones. Every operation but
// release() is lock-free and safe for any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kwq {

class BlockPool {
public:
    static constexpr std::size_t kBlockSize = 17 * 1024;
    // The sizes it serves: more than 16 KiB, at most a block.
    static bool serves(std::size_t size) { return size > 16 * 1024 && size <= kBlockSize; }

    // Reserves address space for `capacity` blocks (no memory until used).
    // A pool whose reservation failed serves nothing.
    explicit BlockPool(std::size_t capacity);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A block, or null when every block is in use.
    void* allocate();
    bool owns(const void* p) const {
        return base_ != nullptr && p >= base_ && p < base_ + capacity_ * kBlockSize;
    }
    // Takes back a block of this pool (owns(p)); it stays resident.
    void deallocate(void* p);

    // Gives back to the system up to `count` free resident blocks, taken
    // out together and given back in address order, `step` blocks to a
    // call of madvise; `betweenSteps` runs between two calls (a pause) and
    // ends the release early by answering false (blocks not given back
    // yet stay resident and free). The number given back. One thread at a
    // time.
    std::size_t release(std::size_t count, std::size_t step = 16,
                        const std::function<bool()>& betweenSteps = nullptr);

    // Free blocks still resident, and the fewest there were since the last
    // call of takeLowWater (which starts the next span at the present count).
    std::size_t residentFree() const { return residentFree_.load(std::memory_order_relaxed); }
    std::size_t takeLowWater();
    std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }

    // The pool of the program's allocation (see allocation hooks); null when
    // they are not installed (the sanitizer builds).
    static BlockPool* program();
    static void setProgram(BlockPool* pool);

private:
    static constexpr std::uint32_t kShards = 8;

    // A stack of free block numbers: the head holds the top's number plus
    // one (0: empty) and a tag that changes with every change of the head.
    struct alignas(64) Stack {
        std::atomic<std::uint64_t> head{0};
    };
    void push(Stack& stack, std::uint32_t block);
    bool pop(Stack& stack, std::uint32_t& block);
    std::uint32_t shardOfThisThread() const;
    std::uint32_t blockOf(const void* p) const {
        return static_cast<std::uint32_t>((static_cast<const unsigned char*>(p) - base_) / kBlockSize);
    }

    unsigned char* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::atomic<std::uint32_t>* next_ = nullptr;  // the next block of a stack, per block
    Stack resident_[kShards];                     // freed, still resident
    Stack released_;                              // given back: zero pages
    std::atomic<std::uint32_t> untouched_{0};     // blocks from here on were never used
    std::atomic<std::size_t> residentFree_{0};
    std::atomic<std::size_t> lowWater_{0};
    std::atomic<std::size_t> inUse_{0};
};

}  // namespace kwq
