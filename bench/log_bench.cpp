// Cost of a log call: one filtered by the level, one written to no output.
#include <benchmark/benchmark.h>

#include "liblog/log_ctx.h"

namespace
{

void BM_LogBelowLevel(benchmark::State &state)
{
    log_ctx_t *ctx = log_ctx_get(nullptr);
    log_set_level(nullptr, LOG_INFO);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            log_write(nullptr, LOG_VERB, "bench", __FILE__, __LINE__, __func__, "x=%d", 42));
    (void)ctx;
}
BENCHMARK(BM_LogBelowLevel)->ThreadRange(1, 4);

void BM_LogEmittedToNoOutput(benchmark::State &state)
{
    log_ctx_t *ctx = log_ctx_get(nullptr);
    log_set_level(nullptr, LOG_DBG);
    u8 shell = ctx->shell_on;
    ctx->shell_on = 0; // console off; no callbacks, file or syslog
    for (auto _ : state)
        benchmark::DoNotOptimize(log_write(nullptr, LOG_INFO, "bench", __FILE__, __LINE__, __func__,
                                           "request %d done in %s", 42, "3 ms"));
    ctx->shell_on = shell;
}
BENCHMARK(BM_LogEmittedToNoOutput);

} // namespace
