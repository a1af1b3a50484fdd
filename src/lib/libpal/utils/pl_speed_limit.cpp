#include "libpal/utils/pl_speed_limit.h"

#include "libpal/basic/pl_time.h"

void pl_speed_limit_init(pl_speed_limit_t *sl, i32 rate)
{
    if (sl == nullptr)
        return;
    sl->rate = u64(i64(rate));
    pl_speed_limit_reset(sl);
}

void pl_speed_limit_reset(pl_speed_limit_t *sl)
{
    if (sl == nullptr)
        return;
    sl->start = os_clock_us();
    sl->bytes = 0;
}

int pl_speed_limit_calc(pl_speed_limit_t *sl, u32 bytes, u64 now_us, u64 *pause_us)
{
    u64 pause = 0;
    int judged = 0;
    if (sl != nullptr && sl->rate != 0) {
        sl->bytes += bytes;
        u64 elapsed = now_us > sl->start ? now_us - sl->start : 0;
        const u64 window_bytes = sl->rate / (1000000u / PL_SPEED_LIMIT_WINDOW_US);
        if (elapsed >= PL_SPEED_LIMIT_WINDOW_US || sl->bytes >= window_bytes) {
            judged = 1;
            if (elapsed == 0)
                elapsed = 1; // the clock did not tick: the bytes still took some time
            const double speed = double(sl->bytes) / (double(elapsed) / 1e6);
            const u64 s = speed >= 18446744073709549568.0 ? UINT64_MAX : u64(speed);
            if (s >= sl->rate) {
                const u64 q = s / sl->rate;
                pause = q - 1 > UINT64_MAX / elapsed ? UINT64_MAX : (q - 1) * elapsed;
            }
        }
    }
    if (pause_us != nullptr)
        *pause_us = pause;
    return judged;
}

void pl_speed_limit_wait(pl_speed_limit_t *sl, u32 bytes)
{
    u64 pause = 0;
    if (pl_speed_limit_calc(sl, bytes, os_clock_us(), &pause) == 0)
        return;
    if (pause != 0)
        os_usleep(pause);
    pl_speed_limit_reset(sl);
}
