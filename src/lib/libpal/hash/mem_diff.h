// Recorder of the differences between two buffers at a file offset: one
// record per differing byte, or in block mode one per differing block, up to
// a limit. No lock: one thread at a time.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct lbuf_t lbuf_t;

#define MDIFF_STOP_AT_MAX 0x1u // stop comparing once the limit is reached
#define MDIFF_BS_MODE     0x4u // one record per differing block

// State codes of mem_diff_get_last().
enum {
    MDIFF_LAST_NONE = 0,       // nothing recorded yet
    MDIFF_LAST_NO_MEMORY = -1, // a record could not be allocated
    MDIFF_LAST_LEN = -2,       // the two buffers had different lengths
    MDIFF_LAST_DIFF = -3,      // a difference was recorded
    MDIFF_LAST_STOPPED = -4,   // the limit was reached with MDIFF_STOP_AT_MAX
};

// A byte record: first buffer's byte, second buffer's byte.
typedef struct mem_diff_rec_t {
    u64 offset;
    u8 old_val;
    u8 new_val;
} mem_diff_rec_t;

// A block record.
typedef struct mem_diff_bs_rec_t {
    u64 offset;
} mem_diff_bs_rec_t;

typedef struct mem_diff_t {
    u32 flags;
    u64 max_diff;   // limit on recorded differences
    u8 full;        // limit reached
    u64 diff_count; // differences seen, also after the limit
    i32 last;       // state code
    u64 end;        // offset after the last compared range
    lbuf_t *list;   // mem_diff_rec_t, or mem_diff_bs_rec_t in block mode
} mem_diff_t;

// max_diff < 0 sets no limit. NULL when memory runs out.
[[nodiscard]] mem_diff_t *mem_diff_new(u32 flags, i32 max_diff);
// NULL is ignored. 0.
int mem_diff_free(mem_diff_t *diff);

// Compares a with b (alen, blen bytes) as the range at `offset`. 0; -1 a
// record could not be allocated; -2 different lengths; -4 the limit was
// reached with MDIFF_STOP_AT_MAX (the rest of the range is not compared).
[[nodiscard]] int mem_diff_add(mem_diff_t *diff, u64 offset, const void *a, u32 alen, const void *b, u32 blen);
// mem_diff_add() that first compares the whole buffers and, when they are
// equal, only moves `end`.
[[nodiscard]] int mem_diff_add_fast(mem_diff_t *diff, u64 offset, const void *a, u32 alen, const void *b,
                      u32 blen);
// Block mode only: counts one differing block of len bytes at offset and
// records it. 0, -1 or -4 as above.
[[nodiscard]] int mem_diff_add_bs(mem_diff_t *diff, const void *buf, u64 offset, u32 len);

[[nodiscard]] int mem_diff_set_last(mem_diff_t *diff, i32 code);
[[nodiscard]] i32 mem_diff_get_last(mem_diff_t *diff);
// The records in the order found. The list belongs to the recorder.
[[nodiscard]] lbuf_t *mem_diff_list(mem_diff_t *diff);
[[nodiscard]] u64 mem_diff_records(mem_diff_t *diff);
[[nodiscard]] u64 mem_diff_count(mem_diff_t *diff);
u64 mem_diff_end(mem_diff_t *diff);
