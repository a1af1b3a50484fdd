// Store for the per-block digests of one hash form.
//
// It keeps the digests of the current round as records, in block order, and
// across all rounds a column sum per digest byte: sum i is the wrapping 32-bit
// sum of byte i of every digest ever added (plus the sums loaded at
// creation). The sums do not depend on the order in which blocks are added;
// their text ("%x" per column, joined by ",") is the resumable state sent to
// peers, and the CRC-8 of each sum the digest of the whole.
//
// Thread safety: mem_add_buf() may be called by several threads at once; the
// other calls belong to the owner, between rounds.
#pragma once

#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_types.h"

typedef struct mem_add_t {
    u32 rec_size;    // digest bytes = number of columns
    u32 r_count;     // records per round
    u32 *sums;       // rec_size column sums
    u8 *records;     // r_count * rec_size bytes, NULL when r_count is 0
    char *hex;       // scratch for one record's text
    u32 hex_size;    // 2 * rec_size + 1
    u32 sums_size;   // bytes of sums
    u32 now_r_count; // records added in this round
    u64 adds;        // records added since creation
    mutex_t *lock;
} mem_add_t;

// A store with zeroed sums and records. A non-empty sum_text is loaded with
// mem_add_set_sum(); when that fails it logs "set_sum [%s] failed" and the
// sums stay 0. NULL when the sizes do not fit or memory runs out.
[[nodiscard]] mem_add_t *mem_add_malloc(u32 rec_size, u32 r_count, const char *sum_text);
// NULL is ignored. 0.
int mem_add_free(mem_add_t *ma);

// Stores digest (rec_size bytes) as record r_idx and adds its bytes to the
// column sums. 0; -1 (checked assertion) for a NULL digest or r_idx outside
// 0 .. r_count-1.
[[nodiscard]] int mem_add_buf(mem_add_t *ma, const u8 *digest, i32 r_idx);
// Sums and the round's record count to 0.
int mem_add_clear(mem_add_t *ma);
// The round's record count to 0; the sums are kept.
int mem_add_reset_count(mem_add_t *ma);

// out[i] = CRC-8 (from 0) of column sum i taken most significant byte first.
// 0; -1 when size < rec_size.
[[nodiscard]] int mem_add_get_crc8(mem_add_t *ma, u8 *out, u32 size);
// The sums as "%x" fields joined by ",". 0; -1 (out empty, logged) when the
// text does not fit in size bytes.
[[nodiscard]] int mem_add_get_sum(mem_add_t *ma, char *out, u32 size);
// This round's records 0 .. now_r_count-1 as lower-case hex joined by "|".
// 0; -1 (out empty, logged) when the text does not fit, or (checked
// assertion) when more records were added than the round holds.
[[nodiscard]] int mem_add_get_record(mem_add_t *ma, char *out, u32 size);
// Loads the sums from their text. The field count must equal rec_size and
// every field must be 1 to 8 hexadecimal digits; otherwise -1 and the sums
// are kept. The round's record count goes to 0 either way.
[[nodiscard]] int mem_add_set_sum(mem_add_t *ma, const char *text);
// Records added since creation.
[[nodiscard]] u64 mem_add_get_count(mem_add_t *ma);
