// Keeps a long transfer near a rate in bytes per second: the transfer loop
// reports each piece, and the limiter pauses the calling thread when the
// pieces came faster than the rate.
//
// Each judged interval pauses by (q - 1) times its length, q being the
// integer quotient of its speed by the rate, so bursts under twice the rate
// pass unpaused. Time is read in microseconds, and an interval is judged only
// once it lasts PL_SPEED_LIMIT_WINDOW_US or its bytes owe at least that long
// at the rate: pieces that each take less than a clock tick still add up.
//
// A limiter belongs to one transfer loop; it has no lock.
#pragma once

#include "libpal/basic/pl_types.h"

#define PL_SPEED_LIMIT_WINDOW_US 1000u

typedef struct pl_speed_limit_t {
    u64 start; // os_clock_us() at the start of the current interval
    u64 rate;  // bytes per second; 0: no limit
    u64 bytes; // moved since start
} pl_speed_limit_t;

// start = now, rate as given (sign-extended: a negative rate never pauses).
void pl_speed_limit_init(pl_speed_limit_t *sl, i32 rate);
// start = now; the rate stays.
void pl_speed_limit_reset(pl_speed_limit_t *sl);
// Reports `bytes` moved since the previous call; pauses when needed.
void pl_speed_limit_wait(pl_speed_limit_t *sl, u32 bytes);
// The judging step of pl_speed_limit_wait at time now_us, without sleeping:
// 1 when the interval was judged (*pause_us set; the caller pauses, then
// restarts the interval with pl_speed_limit_reset), 0 while it goes on.
[[nodiscard]] int pl_speed_limit_calc(pl_speed_limit_t *sl, u32 bytes, u64 now_us, u64 *pause_us);
