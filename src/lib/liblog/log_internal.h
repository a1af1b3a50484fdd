// Between the logger's own files: the walk over the output table.
#pragma once

#include "liblog/log_out.h"

void log_rows_record(log_ctx_t *ctx, const log_line_t *ln);
void log_rows_write(log_ctx_t *ctx, const log_line_t *ln);
void log_rows_close(log_ctx_t *ctx);
void log_rows_exit(void);
// The process ends now: each row but the console lets what it holds go,
// waiting until end_ms (CLOCK_MONOTONIC, ms) at most.
void log_rows_flush(log_ctx_t *ctx, u64 end_ms);

// log_stderr_write of the pieces of one text.
struct iovec;
int log_stderr_writev(const struct iovec *iov, int n);
// CLOCK_MONOTONIC in ms.
u64 log_now_ms(void);

// Calls of the calling thread that are inside `ctx` (0 or 1).
u32 log_calls_inside(log_ctx_t *ctx);
