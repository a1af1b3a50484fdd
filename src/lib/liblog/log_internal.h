// Between the logger's own files: the walk over the output table.
#pragma once

#include "liblog/log_out.h"

void log_rows_record(log_ctx_t *ctx, const log_line_t *ln);
void log_rows_write(log_ctx_t *ctx, const log_line_t *ln);
void log_rows_close(log_ctx_t *ctx);
void log_rows_exit(void);

// Calls of the calling thread that are inside `ctx` (0 or 1).
u32 log_calls_inside(log_ctx_t *ctx);
