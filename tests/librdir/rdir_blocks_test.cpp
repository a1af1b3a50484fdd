// The walk's block containers against standard ones: random operation
// strings from fixed seeds (the fuzz harness explores further).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rdir_blocks_model.h"

namespace
{

TEST(RdirBlocks, EachContainerMatchesAStandardOneUnderRandomPushesAndPops)
{
    for (uint32_t seed = 1; seed <= 64; seed++) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> in(1 + rng() % 3000);
        for (uint8_t &b : in)
            b = (uint8_t)rng();
        in[0] = (uint8_t)(seed % 4);
        EXPECT_EQ(rdir_model::check(in.data(), in.size()), "") << "seed " << seed;
    }
}

// A queue or a fifo that ran empty keeps its block; what comes next is larger
// than that block.
TEST(RdirBlocks, AnEmptiedContainerTakesAnItemLargerThanItsBlock)
{
    // fifo: push 40 bytes, pop, push 1060 bytes (past the 1 KiB block), pop.
    const std::vector<uint8_t> fifo = {0, 0, 0, 39, 2, 0, 1, 60, 0, 2, 2, 2};
    EXPECT_EQ(rdir_model::check(fifo.data(), fifo.size()), "");
    // queue with 4 KiB blocks: write 19 bytes, read, write 4499, read.
    const std::vector<uint8_t> queue = {3,    255, 0, 0,    0,    19, 2, 2,    0xff,
                                        0x0f, 0,   2, 0x93, 0x11, 2,  4, 0xe8, 0x03};
    EXPECT_EQ(rdir_model::check(queue.data(), queue.size()), "");
}

} // namespace
