// Ring of fixed-size blocks that never blocks its writer: when the ring is
// full the oldest block is overwritten and counted as dropped.
//
// A block is the payload length (u16, or u32 for blocks above 65535 bytes, in
// host byte order) followed by the payload. Any number of writers and readers;
// the ring locks itself. Time-outs are in milliseconds (0: no wait, -1: none).
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct rbuf_t rbuf_t;

// Counters since creation (or the last rbuf_clear), in this order.
typedef struct rbuf_stat_t {
    u64 write_bytes;
    u64 read_bytes;
    u64 drop_bytes;
    u64 writes;
    u64 reads;
    u64 drops;
} rbuf_stat_t;

// Walks a buffer filled by rbuf_read_blocks() from a ring with 2-byte prefixes.
typedef struct rbuf_blocks_cursor_t {
    void *buf;
    u32 len; // bytes filled
    u32 off; // start at 0
} rbuf_blocks_cursor_t;

typedef void (*rbuf_read_fn)(void *payload, u32 len);

// block_size is the largest payload. NULL when the sizes give fewer than 2 blocks.
[[nodiscard]] rbuf_t *rbuf_init(u32 all_size, u32 block_size);
int rbuf_exit(rbuf_t *rb);

// 0, or -1 (len 0 or above block_size, data NULL). Never waits.
[[nodiscard]] int rbuf_write(rbuf_t *rb, const void *data, u32 len);
// Waits up to timeout_ms while the ring is (nearly) full, then writes.
// 0; -2 no room came in time; -1 on error.
[[nodiscard]] int rbuf_write_wait(rbuf_t *rb, const void *data, u32 len, i32 timeout_ms);
// The payload area of the next block, with the ring's mutex held; the caller
// fills `size` bytes and calls rbuf_unlock(), which publishes the block.
// NULL (mutex not taken) for size 0 or above block_size.
[[nodiscard]] void *rbuf_alloc_lock(rbuf_t *rb, u32 size);
int rbuf_unlock(rbuf_t *rb);

// Bytes copied, 0 when nothing came, -1 when buf is too small for a block.
[[nodiscard]] int rbuf_read(rbuf_t *rb, void *buf, u32 len);                       // one payload
[[nodiscard]] int rbuf_read_wait(rbuf_t *rb, void *buf, u32 len, i32 timeout_ms);  // one payload
[[nodiscard]] int rbuf_mread(rbuf_t *rb, void *buf, u32 len);                      // payloads
[[nodiscard]] int rbuf_mread_wait(rbuf_t *rb, void *buf, u32 len, i32 timeout_ms); // payloads
[[nodiscard]] int rbuf_read_blocks(rbuf_t *rb, void *buf, u32 len);                // prefix + payload
// cb(payload, len) for every block in the ring, no wait. 0.
[[nodiscard]] int rbuf_read_cb(rbuf_t *rb, rbuf_read_fn cb);

// The next payload and its length; NULL at the end.
[[nodiscard]] void *rbuf_blocks_next(rbuf_blocks_cursor_t *cur, u32 *len);

int rbuf_clear(rbuf_t *rb);
[[nodiscard]] int rbuf_is_full(rbuf_t *rb);
[[nodiscard]] int rbuf_is_empty(rbuf_t *rb);
[[nodiscard]] u32 rbuf_queued_bytes(rbuf_t *rb);
[[nodiscard]] int rbuf_has_drops(rbuf_t *rb);
[[nodiscard]] u64 rbuf_get_drop_count(rbuf_t *rb);
[[nodiscard]] int rbuf_get_stat(rbuf_t *rb, rbuf_stat_t *out);
