// Pacing of a session's transfers to its user's rates.
#include "libkpmo/server/sd_rate.h"

#include <algorithm>
#include <atomic>

#include "libkpmo/server/sd_clock.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libpal/basic/pl_time.h"

namespace
{

// Longest single sleep of the pacing, so a stop request is seen soon.
constexpr u32 k_sleep_slice_ms = 200;

std::atomic<sd_sleep_fn> g_sleep{nullptr};

void default_sleep(u32 ms)
{
    os_msleep(ms);
}

} // namespace

u64 sd_rate_wait_ms(u64 bytes, u64 elapsed_ms, u32 limit)
{
    if (limit == 0)
        return 0;
    // Two steps in one millisecond are common on a fast link.
    const u64 el = std::max<u64>(elapsed_ms, 1);
    const u64 rate = std::min<u64>(bytes * 1000 / el, 0xFFFFFFFFull);
    if (rate < limit)
        return 0;
    const u64 q = rate / limit;
    return (q - 1) * el;
}

u64 sd_rate_limit(sd_ctx_t *ctx, u32 bytes, int dir)
{
    ctx_touch(ctx);
    const u64 now = sd_clock_ms();
    const sd_user_conf_t *u = static_cast<const sd_user_conf_t *>(ctx->user);
    u32 limit = 0;
    if (u != nullptr)
        limit = dir == 1 ? u->upload_max_rate : u->download_max_rate;
    const u64 el = now >= ctx->last_pace ? now - ctx->last_pace : 0;
    u64 wait = sd_rate_wait_ms(bytes, el, limit);
    ctx->last_pace = now;
    sd_sleep_unless_stopped(ctx, wait);
    return wait;
}

void sd_rate_sleep_set(sd_sleep_fn fn)
{
    g_sleep.store(fn);
}

void sd_sleep_unless_stopped(sd_ctx_t *ctx, u64 wait)
{
    sd_sleep_fn fn = g_sleep.load();
    if (fn == nullptr)
        fn = default_sleep;
    while (wait > 0 && ctx->nc.req_stop == 0) {
        const u32 step = (u32)std::min<u64>(wait, k_sleep_slice_ms);
        fn(step);
        wait -= step;
    }
}
