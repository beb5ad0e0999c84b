// The blocks of the TLS buffers: reuse, what giving back does to the
// process's memory, and blocks taken and freed by many threads while they
// are given back.
#include "common/blockpool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace kwq {
namespace {

// The pages of a block that are resident.
std::size_t residentPages(void* block) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages(BlockPool::kBlockSize / page);
    EXPECT_EQ(::mincore(block, BlockPool::kBlockSize, pages.data()), 0);
    std::size_t resident = 0;
    for (const auto p : pages) resident += p & 1;
    return resident;
}

TEST(BlockPool, ServesTheSizesOfTlsRecordBuffers) {
    const struct {
        std::size_t size;
        bool served;
    } cases[] = {{0, false},     {4096, false}, {16384, false}, {16385, true},
                 {16712, true},  {17408, true}, {20480, true},  {20481, false}};
    for (const auto& c : cases) EXPECT_EQ(BlockPool::serves(c.size), c.served) << c.size;
}

TEST(BlockPool, AFreedBlockIsTakenAgainBeforeAnUntouchedOneAndNoneIsGivenTwice) {
    BlockPool pool(4);
    std::set<void*> taken;
    for (int i = 0; i < 4; ++i) {
        void* block = pool.allocate();
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(pool.owns(block));
        EXPECT_TRUE(taken.insert(block).second) << "a block given twice";
    }
    EXPECT_EQ(pool.allocate(), nullptr) << "every block is in use";
    EXPECT_EQ(pool.inUse(), 4u);
    void* freed = *taken.begin();
    pool.deallocate(freed);
    EXPECT_EQ(pool.residentFree(), 1u);
    EXPECT_EQ(pool.allocate(), freed);
    int elsewhere = 0;
    EXPECT_FALSE(pool.owns(&elsewhere));
}

// What a free block held goes back to the system with release(), and only
// then; a block given back is taken again before an untouched one, and
// reads as zeros.
TEST(BlockPool, ReleaseGivesTheMemoryOfFreeBlocksBack) {
    BlockPool pool(16);
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) {
        blocks.push_back(pool.allocate());
        std::memset(blocks.back(), 0xA5, BlockPool::kBlockSize);
    }
    const std::size_t pages = residentPages(blocks[0]);
    EXPECT_EQ(pages, BlockPool::kBlockSize / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    for (int i = 0; i < 6; ++i) pool.deallocate(blocks[i]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(residentPages(blocks[i]), pages) << "free blocks stay resident until released";

    EXPECT_EQ(pool.release(4), 4u);
    EXPECT_EQ(pool.residentFree(), 2u);
    std::size_t givenBack = 0;
    for (int i = 0; i < 6; ++i) givenBack += residentPages(blocks[i]) == 0;
    EXPECT_EQ(givenBack, 4u);
    EXPECT_EQ(residentPages(blocks[6]), pages) << "a block in use is never touched";
    EXPECT_EQ(pool.release(100), 2u);
    EXPECT_EQ(pool.release(100), 0u) << "nothing is given back twice";

    for (int i = 0; i < 6; ++i) {
        auto* again = static_cast<unsigned char*>(pool.allocate());
        EXPECT_LT(again, static_cast<unsigned char*>(blocks[7]) + BlockPool::kBlockSize) << "an untouched block taken first";
        EXPECT_EQ(again[0], 0);
        EXPECT_EQ(again[BlockPool::kBlockSize - 1], 0);
    }
}

// The low-water mark: the free blocks that nobody took since the last look.
TEST(BlockPool, TheLowWaterMarkCountsTheBlocksThatStayedFree) {
    BlockPool pool(32);
    std::vector<void*> blocks;
    for (int i = 0; i < 20; ++i) blocks.push_back(pool.allocate());
    EXPECT_EQ(pool.takeLowWater(), 0u);
    for (auto* b : blocks) pool.deallocate(b);
    EXPECT_EQ(pool.takeLowWater(), 0u) << "they were not free the whole span";
    EXPECT_EQ(pool.takeLowWater(), 20u);
    // Taken and freed again meanwhile: those did not stay free.
    for (int i = 0; i < 5; ++i) blocks[i] = pool.allocate();
    for (int i = 0; i < 5; ++i) pool.deallocate(blocks[i]);
    EXPECT_EQ(pool.takeLowWater(), 15u);
    pool.release(10);
    EXPECT_EQ(pool.takeLowWater(), 10u) << "given back is no longer free and resident";
}

// Threads take, write and free blocks while another gives free ones back:
// no block is in two hands, and the counts add up at the end.
TEST(BlockPool, ThreadsTakeAndFreeBlocksWhileFreeOnesAreGivenBack) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 4000;
    BlockPool pool(kThreads * 8 + 8);
    std::atomic<bool> done{false};
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<unsigned char*> mine;
            for (int round = 0; round < kRounds; ++round) {
                if (mine.size() < 8 && (round % 3 != 2 || mine.empty())) {
                    auto* block = static_cast<unsigned char*>(pool.allocate());
                    if (block == nullptr) continue;
                    std::memset(block, t + 1, 64);
                    mine.push_back(block);
                } else {
                    auto* block = mine.back();
                    mine.pop_back();
                    for (int i = 0; i < 64; ++i)
                        if (block[i] != t + 1) ++clashes;
                    pool.deallocate(block);
                }
            }
            for (auto* block : mine) pool.deallocate(block);
        });
    std::thread releaser([&] {
        while (!done.load()) {
            pool.release(4);
            (void)pool.takeLowWater();
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    releaser.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(pool.inUse(), 0u);
    pool.release(1000);
    EXPECT_EQ(pool.residentFree(), 0u);
}

}  // namespace
}  // namespace kwq
