// Shared by the sources of the kpz library.
#pragma once

#include <string>

#include "libkpz/kpz.h"

namespace kpz
{

inline u64 round4(u64 z)
{
    return (z + 3) & ~(u64)3;
}

// Bytes a record of z packed bytes occupies.
inline u64 rec_size(u64 z)
{
    return 8 + round4(z);
}

inline bool big(const kpz_t *k)
{
    return k->little == 0;
}

u32 get32(const kpz_t *k, const void *p);
u64 get64(const kpz_t *k, const void *p);
void put32(const kpz_t *k, void *p, u32 v);
void put64(const kpz_t *k, void *p, u64 v);

// The system error of the last file call into the caller's record.
void sys_err(kpz_t *k, const char *what);
// Opens path under the handle's rules (or by name). NULL with errno and,
// where the rules refused, the record filled.
os_file_t *open_file(kpz_t *k, const char *path, u32 oflag);
// Exactly len bytes at off: true, else false with the record filled.
bool pread_all(kpz_t *k, os_file_t *f, void *buf, u32 len, u64 off, const char *what);
bool pwrite_all(kpz_t *k, os_file_t *f, const void *buf, u32 len, u64 off, const char *what);
// The same from the image file, for its header and table: noted as the
// layout a change of the status time alone is judged by.
bool pread_layout(kpz_t *k, void *buf, u32 len, u64 off, const char *what);

// The compressor and the block buffers, made once per handle. 0, -1.
int prepare(kpz_t *k);
// Body of L bytes written as the trailing table; 0, -1.
int write_off_table(kpz_t *k, const u8 *body, u32 len);
// The index unit of the header's values: the interval rounded down to whole
// blocks; 0 when a block is larger than the interval.
u64 index_unit(u32 off_blksize, u32 block_len);

} // namespace kpz
