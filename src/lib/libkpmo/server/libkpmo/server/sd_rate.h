// Pacing of a session's transfers to its user's upload and download rates.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// One pacing step of `bytes` at `limit` bytes per second (0: none). The
// step may end no sooner than its bytes take at the limit, counted from
// *mark_us, the end of the previous step (0: none yet; this one counts from
// now_us); both are microseconds of the pacing clock. *mark_us becomes the
// end of this step: that moment, or now_us when it has passed. The wait in
// whole ms; the fraction left is carried in *mark_us to the next step. A
// step of 0 bytes or without a limit waits for nothing and changes nothing.
u64 sd_rate_step(u64 *mark_us, u64 now_us, u64 bytes, u32 limit);
// One pacing step of the session (dir 1: data sent to the client, paced by
// upload_max_rate; 0: taken from it, by download_max_rate): waits as
// sd_rate_step says, on the session's last_pace, then touches the session.
// The wait in ms (0 when none); it ends early when the server stops the
// session or the client has gone.
u64 sd_rate_limit(sd_ctx_t *ctx, u32 bytes, int dir);

typedef void (*sd_sleep_fn)(u32 ms);
// Sleeps wait ms in slices with the pacing's sleep, ending early on a stop
// request of the session.
void sd_sleep_unless_stopped(sd_ctx_t *ctx, u64 wait);
// Installs the sleep of the pacing (NULL: os_msleep); tests record waits.
void sd_rate_sleep_set(sd_sleep_fn fn);
