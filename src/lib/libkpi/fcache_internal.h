// The cache file's layout (fields big-endian under "KPI0", little-endian
// under "KPI1"; new files are "KPI1"):
//   0  magic "KPI0" / "KPI1"    4  u16 major (1)   6  u16 minor (0)
//   8  u32 unit (the raw device's sector size)
//  12  u32 block size (1048576 in new files)
//  16  u64 raw size
//  24  u64 table[count], count = ceil(raw size / block size): the file
//      offset of block b's copy, 0 while it is not cached
//  24 + 8 * count: block copies, one block each
#pragma once

#include <stddef.h>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

#define FCACHE_HEAD_SIZE 24u
// Limits on a header read from a file: they size the block buffer.
#define FCACHE_BLOCK_MIN 4096u
#define FCACHE_BLOCK_MAX (64u << 20)

typedef struct fcache_head_t {
    char magic[4];
    u16 major;
    u16 minor;
    u32 unit;
    u32 block_size;
    u64 raw_size;
    i8 order; // 0 big-endian, 1 little-endian
} fcache_head_t;

// The 24 header bytes; 0, or -1 with err filled (name names the file).
int fcache_head_decode(const u8 *p, size_t len, const char *name, fcache_head_t *h, verror_t *err);
void fcache_head_encode(const fcache_head_t *h, u8 *p);
// Checks a decoded header against the raw device and the file's size; sets
// *count. 0, or -1 with err filled.
int fcache_head_check(const fcache_head_t *h, u64 raw_size, u64 file_size, const char *name,
                      u64 *count, verror_t *err);
// Decodes and checks the table (count entries from p): every entry 0 or a
// whole block inside the file after the table, at a block boundary, no two
// the same. 0, or -1 with err filled.
int fcache_table_decode(const fcache_head_t *h, const u8 *p, u64 count, u64 file_size,
                        const char *name, u64 *table, verror_t *err);
