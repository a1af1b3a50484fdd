// Pacing of a session's transfers to its user's upload and download rates.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Pacing: milliseconds to wait after moving `bytes` in elapsed_ms when the
// limit is `limit` bytes per second (0: none). A rate below twice the limit
// is never slowed.
u64 sd_rate_wait_ms(u64 bytes, u64 elapsed_ms, u32 limit);
// One pacing step of the session (dir 1: data sent to the client, 0: taken
// from it): touches the session, waits as sd_rate_wait_ms says against the
// user's limit and remembers now. The wait in ms (0 when none).
u64 sd_rate_limit(sd_ctx_t *ctx, u32 bytes, int dir);

typedef void (*sd_sleep_fn)(u32 ms);
// Sleeps wait ms in slices (the pacing's sleep), ending early on a stop
// request of the session.
void sd_sleep_unless_stopped(sd_ctx_t *ctx, u64 wait);
// Installs the sleep of the pacing (NULL: os_msleep); tests record waits.
void sd_rate_sleep_set(sd_sleep_fn fn);
