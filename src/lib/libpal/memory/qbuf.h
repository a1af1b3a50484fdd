// Stream of variable-length messages from one producer thread to one
// consumer thread, with an optional limit on queued bytes and an end-of-data
// flag. A message that does not fit the reader's buffer stays pending (owned
// by the consumer) for the next read.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct qbuf_t qbuf_t;

typedef void (*qbuf_read_fn)(void *payload, u32 len);
// Nonzero ends a qbuf_mread_wait_cb() after this message.
typedef int (*qbuf_stop_fn)(void *payload, u32 len);

// max_bytes 0: no limit. NULL when memory runs out.
[[nodiscard]] qbuf_t *qbuf_init(u32 max_bytes);
int qbuf_exit(qbuf_t *q);

// 0, or -1 at once when the byte limit would be passed (no waiting for room)
// or memory runs out.
[[nodiscard]] int qbuf_write_timeout(qbuf_t *q, const void *data, u32 len, i32 timeout_ms);
[[nodiscard]] int qbuf_write(qbuf_t *q, const void *data, u32 len);

// Bytes copied, 0 when nothing came (or the next message does not fit), -1
// for a NULL q.
[[nodiscard]] int qbuf_read(qbuf_t *q, void *buf, u32 len);                      // one payload
[[nodiscard]] int qbuf_read_wait(qbuf_t *q, void *buf, u32 len, i32 timeout_ms); // one payload
[[nodiscard]] int qbuf_read_raw(qbuf_t *q, void *buf, u32 len);                  // {u32 len; payload} per message
[[nodiscard]] int qbuf_mread(qbuf_t *q, void *buf, u32 len);                     // payloads back to back
[[nodiscard]] int qbuf_mread_wait2(qbuf_t *q, void *buf, u32 len, i32 timeout_ms);
// As qbuf_mread_wait2(); stops after the first message for which stop() is
// nonzero and then sets *stop_flag to 1. stop and stop_flag may be NULL.
[[nodiscard]] int qbuf_mread_wait_cb(qbuf_t *q, void *buf, u32 len, qbuf_stop_fn stop, u8 *stop_flag,
                       i32 timeout_ms);
// cb(payload, len) for every queued message (pending one first). 0.
[[nodiscard]] int qbuf_read_cb(qbuf_t *q, qbuf_read_fn cb);

void qbuf_set_eof(qbuf_t *q);
[[nodiscard]] int qbuf_is_eof(qbuf_t *q);
[[nodiscard]] u32 qbuf_queued_bytes(qbuf_t *q);
// 1 when no message is queued (a pending message is not counted).
[[nodiscard]] int qbuf_empty(qbuf_t *q);
// Clears the end flag and discards every message, the pending one included.
// Only between jobs, when neither side is inside a call. 0.
int qbuf_reset(qbuf_t *q);
