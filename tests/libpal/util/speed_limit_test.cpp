#include <gtest/gtest.h>

#include "libpal/basic/pl_time.h"
#include "libpal/utils/pl_speed_limit.h"

namespace
{

pl_speed_limit_t at(u64 start_us, i32 rate)
{
    pl_speed_limit_t sl;
    pl_speed_limit_init(&sl, rate);
    sl.start = start_us;
    return sl;
}

// One call per case, with the clock given.
TEST(speed_limit, pause_by_integer_quotient)
{
    const struct {
        i32 rate;
        u32 bytes;
        u64 elapsed_us;
        int judged;
        u64 pause_us;
    } cases[] = {
        {1000000, 4000000, 1000000, 1, 3000000}, // 4 times the rate: 3 s
        {1000000, 1500000, 1000000, 1, 0},       // under twice the rate: none
        {1000000, 2000000, 1000000, 1, 1000000},
        {1000000, 500000, 1000000, 1, 0},       // slower than the rate
        {1000000, 3000000, 500000, 1, 2500000}, // 6 times over half a second
        {0, 4000000, 1000000, 0, 0},            // no limit
        {-5, 4000000, 1000000, 1, 0},           // negative: never pauses
        {1000000, 100, 0, 0, 0},                // too few bytes to judge yet
        {1000000, 100, 999, 0, 0},
    };
    for (const auto &c : cases) {
        pl_speed_limit_t sl = at(1000, c.rate);
        u64 pause = 12345;
        EXPECT_EQ(pl_speed_limit_calc(&sl, c.bytes, 1000 + c.elapsed_us, &pause), c.judged)
            << c.rate << " " << c.bytes << " " << c.elapsed_us;
        EXPECT_EQ(pause, c.pause_us) << c.rate << " " << c.bytes << " " << c.elapsed_us;
    }
}

// Pieces that take no measurable time still owe their time at the rate.
TEST(speed_limit, pieces_under_a_clock_tick_add_up)
{
    pl_speed_limit_t sl = at(5000, 1000000); // 1000 bytes per ms
    u64 pause = 0;
    // 100-byte pieces, all at the same instant: judged once they owe a window.
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(pl_speed_limit_calc(&sl, 100, 5000, &pause), 0) << i;
    EXPECT_EQ(sl.bytes, 900u);
    ASSERT_EQ(pl_speed_limit_calc(&sl, 100, 5000, &pause), 1);
    // 1000 bytes at 1 MB/s take 1 ms; the clock moved less than 1 us.
    EXPECT_GE(pause, 999u - 1);
    EXPECT_LE(pause, 1000u);
}

TEST(speed_limit, time_under_a_window_accumulates)
{
    pl_speed_limit_t sl = at(0, 100000); // 100 bytes per ms
    u64 pause = 0;
    // Three calls of 30 bytes, 400 us apart: the third closes a 1.2 ms window
    // of 90 bytes, which is under the rate.
    EXPECT_EQ(pl_speed_limit_calc(&sl, 30, 400, &pause), 0);
    EXPECT_EQ(pl_speed_limit_calc(&sl, 30, 800, &pause), 0);
    EXPECT_EQ(pl_speed_limit_calc(&sl, 30, 1200, &pause), 1);
    EXPECT_EQ(pause, 0u);
}

TEST(speed_limit, wait_restarts_the_interval)
{
    pl_speed_limit_t sl;
    pl_speed_limit_init(&sl, 1000000000);
    const u64 before = sl.start;
    pl_speed_limit_wait(&sl, 10); // too little to judge
    EXPECT_EQ(sl.start, before);
    EXPECT_EQ(sl.bytes, 10u);
    pl_speed_limit_wait(&sl, 1000000); // owes 1 ms: judged, then restarted
    EXPECT_GE(sl.start, before + 900);
    EXPECT_EQ(sl.bytes, 0u);
    pl_speed_limit_reset(&sl);
    EXPECT_EQ(sl.rate, 1000000000u);
}

TEST(speed_limit, rate_zero_never_pauses)
{
    pl_speed_limit_t sl;
    pl_speed_limit_init(&sl, 0);
    const u64 t0 = os_clock_us();
    for (int i = 0; i < 1000; i++)
        pl_speed_limit_wait(&sl, 0xFFFFFFFFu);
    EXPECT_LT(os_clock_us() - t0, 1000000u);
    EXPECT_EQ(sl.bytes, 0u);
}

// A loop of tiny, near-instant pieces is held near the rate. The bounds are
// wide: only a limiter that does not hold at all falls outside them.
TEST(speed_limit, holds_rate_for_sub_millisecond_pieces)
{
    constexpr i32 kRate = 4000000;  // bytes per second
    constexpr u32 kPiece = 512;     // each well under a millisecond
    constexpr u64 kTotal = 1200000; // 0.3 s at the rate
    pl_speed_limit_t sl;
    pl_speed_limit_init(&sl, kRate);
    const u64 t0 = os_clock_us();
    for (u64 moved = 0; moved < kTotal; moved += kPiece)
        pl_speed_limit_wait(&sl, kPiece);
    const double seconds = double(os_clock_us() - t0) / 1e6;
    const double achieved = double(kTotal) / seconds;
    EXPECT_LT(achieved, 2.0 * kRate);
    EXPECT_GT(achieved, 0.25 * kRate);
}

} // namespace
