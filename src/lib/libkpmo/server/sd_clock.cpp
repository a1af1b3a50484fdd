// The timers' clock hook.
#include "libkpmo/server/sd_clock.h"

#include <atomic>

#include "libpal/basic/pl_time.h"

namespace
{
std::atomic<sd_clock_fn> g_clock{nullptr};
} // namespace

u64 sd_clock_ms(void)
{
    const sd_clock_fn fn = g_clock.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : os_clock_ms();
}

void sd_clock_set(sd_clock_fn fn)
{
    g_clock.store(fn, std::memory_order_release);
}
