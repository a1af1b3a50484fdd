// Growable byte buffer with an optional size limit: bytes are gathered here
// (HTTP bodies, metadata, command output, memory streams) before use.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>

#include "libpal/basic/pl_types.h"

// Capacity grows in steps of this many bytes.
#define MEM_BUF_PAGE 4096u

typedef struct mem_buf_t {
    u8 *data;     // NULL until the first allocation; owned
    u32 len;      // bytes in use
    u32 capacity; // a multiple of MEM_BUF_PAGE once allocated
    u32 max;      // 0: no limit
} mem_buf_t;

// All four fields 0; nothing is released.
void mem_buf_zero(mem_buf_t *mb);
// Empty buffer without limit, with a first capacity of `size` (0: 4096).
// 0, or -1 when memory runs out.
[[nodiscard]] int mem_buf_init(mem_buf_t *mb, size_t size);
// The same with the limit `max`; nothing is allocated when size is 0.
[[nodiscard]] int mem_buf_init_max(mem_buf_t *mb, size_t size, u32 max);
// A heap buffer set up by mem_buf_init; free it with mem_buf_free. NULL on failure.
[[nodiscard]] mem_buf_t *mem_buf_new(size_t size);

// Makes the capacity at least `size` (rounded up to 4096). With a limit, a
// size at or above max fails. 0, or -1 with the buffer unchanged.
[[nodiscard]] int mem_buf_realloc(mem_buf_t *mb, size_t size);
// Appends n bytes and a NUL after them (not counted in len). Grows to twice
// the need, so with a limit an append fails once twice the need reaches max:
// the usable room of a limited buffer is about max / 2. 0 or -1.
[[nodiscard]] int mem_buf_add(mem_buf_t *mb, const void *data, size_t n);
// Capacity made at least len, then len set; the bytes are not touched (no NUL).
int mem_buf_set_len(mem_buf_t *mb, size_t len);
// len 0 and a NUL at the start when there is data.
void mem_buf_reset(mem_buf_t *mb);
// Releases the data; len and capacity 0, max kept.
void mem_buf_exit(mem_buf_t *mb);
// mem_buf_exit and the head released; NULL is ignored.
void mem_buf_free(mem_buf_t *mb);
