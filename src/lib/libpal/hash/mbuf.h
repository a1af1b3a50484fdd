// Block queues that feed hashing and byte counting.
//
// mbuf_t: equal-sized blocks in one allocation, handed from one producer
// thread (which reads data into them) to one consumer thread (which processes
// them in order). It is not a ring: a round, between two mbuf_clear() calls,
// holds at most max_queue_size blocks, and a released block is not reused
// before the next clear. Producer pattern:
//   mbuf_clear(); for each block: mbuf_get_write_block(), fill it,
//   mbuf_alloc_unref(len) (a short block ends the data); then mbuf_wait()
//   until it reports the queue drained.
// Consumer pattern: mbuf_read_block_wait(), process, mbuf_read_done().
//
// mbuf2_t: an array of equal-sized blocks with a descriptor each, handed out
// one by one and all returned at once by mbuf2_reset(); for a thread pool
// that processes blocks out of order. It takes no lock: one thread hands out
// descriptors, each worker owns the block of its descriptor.
//
// Time-outs are in milliseconds (0: no wait, -1: no limit).
#pragma once

#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_types.h"

typedef struct mbuf_t {
    u32 all_size;       // bytes of block memory
    u32 block_size;     // bytes per block
    u32 used;           // blocks committed and not yet released
    u32 max_queue_size; // all_size / block_size
    u8 *mem;
    u8 *short_block; // the last committed block shorter than block_size, or NULL
    u32 short_len;
    u32 read_idx;  // blocks released since the last clear
    u32 write_idx; // blocks committed since the last clear
    mutex_t *lock; // guards the counters
    pcond_t *data_ev;
    pcond_t *release_ev;
} mbuf_t;

// all_size > 2 and block_size > 0 (checked assertions). NULL when the sizes
// give no whole block or memory runs out.
[[nodiscard]] mbuf_t *mbuf_init(u32 all_size, u32 block_size);
// 0; -1 for NULL.
int mbuf_exit(mbuf_t *mb);
// Starts a round: counters and the short-block record to 0, events reset.
// REQUIRES: the consumer holds no block of this queue.
int mbuf_clear(mbuf_t *mb);

// Producer side.
// The next block to fill, not yet committed; NULL when the round is full.
[[nodiscard]] u8 *mbuf_get_write_block(mbuf_t *mb);
// Commits the block of mbuf_get_write_block() with `size` bytes
// (0 < size <= block_size); a shorter block is recorded as the short block.
// 0, or -1 (nothing committed) for a bad size or a full round.
[[nodiscard]] int mbuf_alloc_unref(mbuf_t *mb, u32 size);
// Copies size bytes into the next block and commits it. 0; -1 when the round
// is full, buf is NULL or the size is bad.
[[nodiscard]] int mbuf_write(mbuf_t *mb, const void *buf, u32 size);
// mbuf_write() for callers that would wait for room. Only mbuf_clear() makes
// room within a round (a release does not), so a full round fails at once
// with -1 instead of waiting; timeout_ms is kept for callers' sake.
[[nodiscard]] int mbuf_write_wait(mbuf_t *mb, const void *buf, u32 size, i32 timeout_ms);
// 1 when no block can be committed before the next clear, else 0.
[[nodiscard]] int mbuf_is_full(mbuf_t *mb);
// 1 when every committed block has been released, else 0.
[[nodiscard]] int mbuf_is_drained(mbuf_t *mb);
// Waits up to timeout_ms for the consumer to release the remaining blocks.
// mbuf_is_drained() at the end.
[[nodiscard]] int mbuf_wait(mbuf_t *mb, i32 timeout_ms);

// Consumer side.
// The oldest unreleased block and its length (short_len for the short block,
// else block_size); NULL when none is waiting. The block stays valid until
// mbuf_read_done().
[[nodiscard]] u8 *mbuf_peek_block(mbuf_t *mb, u32 *len);
// mbuf_peek_block() after waiting up to timeout_ms for a block to arrive.
[[nodiscard]] u8 *mbuf_read_block_wait(mbuf_t *mb, u32 *len, i32 timeout_ms);
// Releases the block just read. 0; -1 when no block was waiting.
int mbuf_read_done(mbuf_t *mb);
// Copies the next block into buf (size >= block_size) and releases it.
// Its length, 0 when none came within timeout_ms, -1 on bad arguments.
[[nodiscard]] int mbuf_read_wait(mbuf_t *mb, void *buf, u32 size, i32 timeout_ms);

// One block of an mbuf2_t. The fields after `buf` belong to the user (the
// file hashing engine keeps the length read, the block's position in its range
// and its context there); mbuf2_get_block() hands them out zeroed.
typedef struct mbuf2_block_t {
    u8 *buf;
    u32 len;
    u32 pos;
    void *ctx;
} mbuf2_block_t;

typedef struct mbuf2_t {
    u32 block_size;
    u32 max_idx;           // all_size / block_size: blocks that can be handed out
    u32 alloc_idx;         // blocks handed out since the last reset
    u8 *mem;               // all_size rounded up to whole blocks
    mbuf2_block_t *blocks; // one per block of the rounded size
} mbuf2_t;

// all_size > 2 and block_size > 0 (checked assertions). NULL when the sizes
// give no whole block, the rounded size does not fit 32 bits, or memory runs
// out.
[[nodiscard]] mbuf2_t *mbuf2_init(u32 all_size, u32 block_size);
// The next free descriptor with its block address filled in; NULL (checked
// assertion) when all max_idx blocks are out.
[[nodiscard]] mbuf2_block_t *mbuf2_get_block(mbuf2_t *mb2);
// Every block free again. REQUIRES: no worker still uses a block.
int mbuf2_reset(mbuf2_t *mb2);
// 0; -1 for NULL.
int mbuf2_exit(mbuf2_t *mb2);
