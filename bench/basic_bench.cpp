// Costs of the floor: clocks, status texts, events and aligned blocks.
#include <benchmark/benchmark.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"

static void BM_os_clock_ms(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(os_clock_ms());
}
BENCHMARK(BM_os_clock_ms);

// The table walk is longest for codes near its end.
static void BM_verr2str_last_row(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(verr2str(-902));
}
BENCHMARK(BM_verr2str_last_row);

static void BM_pcond_signal_wait(benchmark::State &state)
{
    pcond_t *ev = pcond_new();
    for (auto _ : state) {
        pcond_signal(ev);
        benchmark::DoNotOptimize(pcond_wait(ev, 0));
    }
    pcond_free(ev);
}
BENCHMARK(BM_pcond_signal_wait);

static void BM_aligned_malloc_free(benchmark::State &state)
{
    const u32 align = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        void *p = os_aligned_malloc(256, align);
        benchmark::DoNotOptimize(p);
        os_aligned_free(p);
    }
}
BENCHMARK(BM_aligned_malloc_free)->Arg(16)->Arg(64)->Arg(4096);
