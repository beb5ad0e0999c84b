// The blocks of the TLS buffers: reuse, what giving back does to the
// process's memory, and blocks taken and freed by many threads while they
// are given back.
#include "common/blockpool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace kwq {
namespace {

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

// Of the pages in [from, to), those resident.
std::size_t residentPages(std::uintptr_t from, std::uintptr_t to) {
    from &= ~(kPage - 1);
    std::vector<unsigned char> pages((to - from + kPage - 1) / kPage);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(from), to - from, pages.data()), 0);
    std::size_t resident = 0;
    for (const auto p : pages) resident += p & 1;
    return resident;
}

// The resident pages that lie wholly inside a block (a block shares its
// first and last page with its neighbours).
std::size_t ownPagesResident(void* block) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (start + BlockPool::kBlockSize) & ~(kPage - 1);
    return residentPages(first, last);
}

TEST(BlockPool, ServesTheSizesOfTlsRecordBuffers) {
    const struct {
        std::size_t size;
        bool served;
    } cases[] = {{0, false},     {4096, false}, {16384, false}, {16385, true},
                 {16712, true},  {17408, true}, {17409, false}, {20480, false}};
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

// What free blocks held goes back to the system with release(), and only
// then: the pages inside each block, and the pages between neighbours
// given back together; a block in use is never touched. A block given back
// is taken again before an untouched one.
TEST(BlockPool, ReleaseGivesTheMemoryOfFreeBlocksBack) {
    BlockPool pool(16);
    std::vector<void*> blocks;
    std::vector<std::size_t> own;
    for (int i = 0; i < 8; ++i) {
        blocks.push_back(pool.allocate());
        std::memset(blocks.back(), 0xA5, BlockPool::kBlockSize);
    }
    for (int i = 0; i < 8; ++i) own.push_back(ownPagesResident(blocks[i]));
    EXPECT_GE(own[0], 3u);
    const auto address = [&](int i) { return reinterpret_cast<std::uintptr_t>(blocks[i]); };
    const std::size_t spanned = (address(6) - (address(0) & ~(kPage - 1)) + kPage - 1) / kPage;
    for (int i = 0; i < 6; ++i) pool.deallocate(blocks[i]);
    EXPECT_EQ(residentPages(address(0), address(6)), spanned) << "free blocks stay resident until released";

    // The four freed last (blocks 2 to 5) go back in address order, two to a step.
    int pauses = 0;
    EXPECT_EQ(pool.release(4, 2, [&] { ++pauses; return true; }), 4u);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(pool.residentFree(), 2u);
    // At most the pages they share with block 1 (free, not given back) and
    // block 6 (in use) stay.
    EXPECT_LE(residentPages(address(2), address(6)), 2u);
    EXPECT_EQ(ownPagesResident(blocks[0]), own[0]);
    EXPECT_EQ(ownPagesResident(blocks[1]), own[1]);
    EXPECT_EQ(ownPagesResident(blocks[6]), own[6]) << "a block in use is never touched";
    EXPECT_EQ(static_cast<unsigned char*>(blocks[6])[0], 0xA5);
    EXPECT_EQ(static_cast<unsigned char*>(blocks[1])[BlockPool::kBlockSize - 1], 0xA5);

    // A release cut short keeps what it did not give back free and resident.
    EXPECT_EQ(pool.release(100, 1, [] { return false; }), 1u);
    EXPECT_EQ(pool.residentFree(), 1u);
    EXPECT_EQ(pool.release(100), 1u);
    EXPECT_EQ(pool.release(100), 0u) << "nothing is given back twice";
    // A page between blocks given back by different calls stays, as does the
    // one block 5 shares with block 6.
    EXPECT_LE(residentPages(address(0), address(6)), 3u);

    for (int i = 0; i < 6; ++i) {
        auto* again = static_cast<unsigned char*>(pool.allocate());
        EXPECT_LT(again, static_cast<unsigned char*>(blocks[7]) + BlockPool::kBlockSize) << "an untouched block taken first";
    }
}

// The VmFlags of the mapping in /proc/self/smaps that holds `p`; empty
// when none does.
std::string mappingFlags(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return {};
}

// The range stays out of transparent huge pages: with them, the kernel's
// background collapse would make a whole 2 MiB of given-back blocks
// resident again around a single block in use.
TEST(BlockPool, ItsRangeIsKeptOutOfHugePages) {
    BlockPool pool(1024);
    void* block = pool.allocate();
    ASSERT_NE(block, nullptr);
    const std::string flags = mappingFlags(block);
    ASSERT_FALSE(flags.empty()) << "no mapping holds the block";
    EXPECT_NE(flags.find(" nh "), std::string::npos) << "VmFlags:" << flags;
    pool.deallocate(block);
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
