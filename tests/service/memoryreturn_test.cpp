// Giving back the buffer blocks that closed connections freed: every flood
// is seen at the next look, however short; blocks still taken and freed
// stay; the work is what the flood left, once.
#include "service/memoryreturn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testutil/eventually.h"

namespace kwq {
namespace {

using namespace std::chrono_literals;

class MemoryReturnTest : public ::testing::Test {
protected:
    // Blocks taken by connections, then freed when they close.
    std::vector<void*> take(std::size_t n) {
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < n; ++i) blocks.push_back(pool.allocate());
        return blocks;
    }
    void free(const std::vector<void*>& blocks) {
        for (auto* b : blocks) pool.deallocate(b);
    }

    BlockPool pool{4096};
    MemoryReturner::Settings settings{std::chrono::milliseconds(3600000), 64, 16, std::chrono::milliseconds(0)};
};

TEST_F(MemoryReturnTest, AFloodBetweenTwoLooksIsGivenBackAtTheNextBeyondTheReserve) {
    MemoryReturner returner(&pool, settings);
    EXPECT_EQ(returner.check(), 0u);
    free(take(1000));  // begins and ends between two looks
    // The first look after it sees blocks that were not free the whole span.
    EXPECT_EQ(returner.check(), 0u);
    EXPECT_EQ(returner.check(), 1000u - 64u);
    EXPECT_EQ(pool.residentFree(), 64u);
    EXPECT_EQ(returner.check(), 0u) << "what was given back costs nothing at the next look";
}

TEST_F(MemoryReturnTest, BlocksThatConnectionsKeepTakingStayResident) {
    settings.reserve = 16;
    MemoryReturner returner(&pool, settings);
    free(take(300));
    returner.check();
    // Relaying connections take and free 250 record buffers between looks:
    // only the 34 beyond those and the reserve go, once.
    std::vector<std::size_t> given;
    for (int look = 0; look < 3; ++look) {
        free(take(250));
        given.push_back(returner.check());
    }
    EXPECT_EQ(given, (std::vector<std::size_t>{34, 0, 0}));
    EXPECT_EQ(pool.residentFree(), 266u) << "what they keep using stays";
}

// The thread looks by itself; a closed flood is given back within a few
// looks, and the thread ends with stop().
TEST_F(MemoryReturnTest, TheThreadGivesAFloodBackWithinAFewLooks) {
    settings.interval = 20ms;
    MemoryReturner returner(&pool, settings);
    returner.start();
    free(take(500));
    EXPECT_TRUE(testutil::eventually([&] { return pool.residentFree() == 64u; }, 10s));
    returner.stop();
}

TEST_F(MemoryReturnTest, WithoutAPoolNothingHappens) {
    MemoryReturner returner(nullptr, settings);
    returner.start();
    EXPECT_EQ(returner.check(), 0u);
    returner.stop();
}

}  // namespace
}  // namespace kwq
