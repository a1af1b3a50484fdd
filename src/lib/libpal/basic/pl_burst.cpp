#include "libpal/basic/pl_burst.h"

int pl_burst_note(pl_burst_t *b, u64 now, u32 gap_ms, u32 every_ms, u32 *more)
{
    *more = 0;
    const u64 prev = b->last.exchange(now);
    // Times of other threads may come a little out of order.
    if (prev == 0 || (now > prev && now - prev >= gap_ms)) {
        b->told.store(now);
        *more = b->quiet.exchange(0);
        return PL_BURST_FIRST;
    }
    u64 told = b->told.load();
    if (now > told && now - told >= every_ms && b->told.compare_exchange_strong(told, now)) {
        *more = b->quiet.exchange(0);
        return PL_BURST_COUNT;
    }
    b->quiet.fetch_add(1);
    return PL_BURST_QUIET;
}

u32 pl_burst_end(pl_burst_t *b, u64 now, u32 gap_ms)
{
    const u64 last = b->last.load();
    if (last == 0 || now < last || now - last < gap_ms || b->quiet.load() == 0)
        return 0;
    return b->quiet.exchange(0);
}
