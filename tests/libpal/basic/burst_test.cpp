// Events told in bursts: the first in full, the others counted.
#include <gtest/gtest.h>

#include "libpal/basic/pl_burst.h"

namespace
{

constexpr u32 k_gap = 1000;
constexpr u32 k_every = 5000;

// A burst of an event every 100 ms from 100 ms to 6 s: the first is told in
// full, the next line comes 5 s after it with the 49 kept quiet between,
// the end tells the 9 after that, and the next burst is told in full again.
TEST(Burst, TheFirstInFullThenACountAtMostEveryPeriod)
{
    pl_burst_t b{};
    u32 firsts = 0, counts = 0, told = 0, events = 0;
    for (u64 at = 100; at <= 6000; at += 100) {
        u32 more = 99;
        const int say = pl_burst_note(&b, at, k_gap, k_every, &more);
        events++;
        if (say == PL_BURST_FIRST) {
            EXPECT_EQ(at, 100u);
            EXPECT_EQ(more, 0u);
            firsts++;
        } else if (say == PL_BURST_COUNT) {
            EXPECT_EQ(at, 5100u);
            EXPECT_EQ(more, 49u);
            counts++;
        } else {
            EXPECT_EQ(more, 0u);
            continue;
        }
        told += 1 + more;
    }
    EXPECT_EQ(firsts, 1u);
    EXPECT_EQ(counts, 1u);
    EXPECT_EQ(pl_burst_end(&b, 6500, k_gap), 0u) << "the burst goes on";
    EXPECT_EQ(told + pl_burst_end(&b, 7000, k_gap), events);
    u32 more = 99;
    EXPECT_EQ(pl_burst_note(&b, 8000, k_gap, k_every, &more), PL_BURST_FIRST);
    EXPECT_EQ(more, 0u);
}

// What a burst left untold is taken once it is over, and only then.
TEST(Burst, TheEndTellsTheRestOnce)
{
    pl_burst_t b{};
    u32 more = 0;
    EXPECT_EQ(pl_burst_end(&b, 50, k_gap), 0u) << "no event yet";
    EXPECT_EQ(pl_burst_note(&b, 100, k_gap, k_every, &more), PL_BURST_FIRST);
    for (u64 at = 110; at < 150; at += 10)
        EXPECT_EQ(pl_burst_note(&b, at, k_gap, k_every, &more), PL_BURST_QUIET);
    EXPECT_EQ(pl_burst_end(&b, 900, k_gap), 0u) << "the burst goes on";
    EXPECT_EQ(pl_burst_end(&b, 1140, k_gap), 4u);
    EXPECT_EQ(pl_burst_end(&b, 2000, k_gap), 0u) << "told once";
    EXPECT_EQ(pl_burst_note(&b, 3000, k_gap, k_every, &more), PL_BURST_FIRST);
    EXPECT_EQ(more, 0u);
}

// Times of other threads come a little out of order: an earlier time is
// within the burst, never the start of another.
TEST(Burst, AnEarlierTimeIsWithinTheBurst)
{
    pl_burst_t b{};
    u32 more = 0;
    EXPECT_EQ(pl_burst_note(&b, 5000, k_gap, k_every, &more), PL_BURST_FIRST);
    EXPECT_EQ(pl_burst_note(&b, 4990, k_gap, k_every, &more), PL_BURST_QUIET);
    EXPECT_EQ(pl_burst_end(&b, 4000, k_gap), 0u);
}

} // namespace
