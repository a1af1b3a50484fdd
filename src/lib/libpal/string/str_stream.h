// Memory streams that feed a command's input and collect its output, and the
// in-place replace of the growable text buffer. No locking.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/string/str_buf.h"

// Replaces every occurrence of from (not empty) in the buffer's text by to.
// 0, or -1 (empty from, or memory runs out: buffer unchanged).
int str_buf_replace(str_buf_t *b, const char *from, const char *to);

typedef struct mem_rstream_t {
    u8 *data; // owned
    u32 pos;
    u32 size;
} mem_rstream_t;

// A read stream over a copy of n bytes (bytes may be NULL when n is 0), or NULL.
mem_rstream_t *mem_rstream_new(const void *bytes, u32 n);
// Copies up to n bytes from the position into out and advances it; returns
// the count (0 at the end).
u32 mem_rstream_read(mem_rstream_t *s, void *out, u32 n);
// Replaces the stream's bytes by those of mb (left empty), position 0. 0.
int mem_rstream_take(mem_rstream_t *s, mem_buf_t *mb);
void mem_rstream_free(mem_rstream_t *s);

// A write stream is a heap mem_buf_t (4096 bytes to start), or NULL.
mem_buf_t *mem_wstream_new(void);
// n, or -1 when memory runs out (nothing written).
int mem_wstream_write(mem_buf_t *s, const void *bytes, u32 n);
// Hands the collected bytes (NUL-terminated, s->len of them: read the length
// first) to the caller, who frees them with os_free; NULL when there are
// none. The stream is left empty. 0.
int mem_wstream_detach(mem_buf_t *s, u8 **bytes);
// Drops the collected bytes, keeping the storage.
void mem_wstream_clear(mem_buf_t *s);
void mem_wstream_free(mem_buf_t *s);
