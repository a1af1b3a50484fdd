// Utilities on raw memory: start-up page figures, byte-order reads and
// writes, hardware addresses, packing of strings and pieces into one buffer,
// hex dumps, random pattern fill and fill tests.
//
// None of these lock; the buffers belong to the caller.
#pragma once

#include <cstddef>
#include <sys/uio.h>

#include "libpal/basic/pl_types.h"

// Start-up figures, written once by mem_init() (before it: 4096, 12, 0).
extern i32 g_mem_pagesize;  // page size of the system
extern i32 g_mem_pageshift; // log2(g_mem_pagesize)
extern u64 g_mem_total;     // memory size of the machine in bytes

// Run once by the base library's start. Returns 0.
int mem_init(void);
// g_mem_pagesize for callers that take it as a call.
[[nodiscard]] i32 mem_pagesize(void);

// Byte order. The getters return the value at buf + offset in host order,
// byte-swapped when `swap` is nonzero. The setters store it as it is when
// `native` is nonzero, byte-swapped when it is zero: the flag has the
// opposite sense, and the file formats written with them rely on that.
// No alignment is required.
u16 mem_get_u16(int swap, const void *buf, size_t offset);
[[nodiscard]] u32 mem_get_u32(int swap, const void *buf, size_t offset);
[[nodiscard]] u64 mem_get_u64(int swap, const void *buf, size_t offset);
void mem_set_u16(int native, void *buf, size_t offset, u16 value);
void mem_set_u32(int native, void *buf, size_t offset, u32 value);
void mem_set_u64(int native, void *buf, size_t offset, u64 value);

// For len 6, 7 or 8 the bytes read as one big-endian number; 0 otherwise.
[[nodiscard]] u64 mac_bytes_to_u64(const u8 *bytes, u32 len);
// Reads "%02x:%02x:%02x:%02x:%02x:%02x" into out[6] (fields not read are 0);
// returns the number of fields read.
[[nodiscard]] int mac_str_parse(const char *text, u8 out[6]);

// Packing. The list forms end with a NULL argument.
// Each string with its NUL, one after another: the bytes used, or -1 (logged)
// when one does not fit.
[[nodiscard]] int mem_pack_strs(void *buf, u32 size, ...);
// A string that does not fit is cut, the buffer's last byte becomes NUL and
// packing stops. Returns the bytes used.
[[nodiscard]] int mem_pack_strs_trunc(void *buf, u32 size, ...);
// The same for n pieces, without NULs; the cut form ends the full buffer
// with a NUL.
[[nodiscard]] int mem_pack_iov(void *buf, u32 size, const struct iovec *pieces, u32 n);
[[nodiscard]] int mem_pack_iov_trunc(void *buf, u32 size, const struct iovec *pieces, u32 n);
// mem_calloc_parts(size0, &p1, size1, &p2, size2, ..., NULL): one zeroed
// block of the summed sizes. Returns part 0 and stores the start of each next
// part in p1, p2, ... (no alignment padding between parts). Every size is a
// size_t (pass sizeof or cast); each pointer is a void **. Free the block
// with os_free. NULL when the sum does not fit or memory runs out (the part
// pointers are then left as they were).
[[nodiscard]] void *mem_calloc_parts(size_t size0, ...);
// A new block holding every string with its NUL, one after another; *total
// (when given) receives its length. Free with os_free. NULL on failure.
[[nodiscard]] void *mem_pack_strs_new(u32 *total, ...);

// Dumps.
// One line of up to 16 bytes from offset, like "00000000  41 42 0a ...|AB.|\n"
// (cut to out_size). Returns the offset after the bytes shown, 0 when
// offset >= len.
u32 mem_hexdump_line(const void *buf, u32 len, u32 offset, char *out, u32 out_size);
// A new text (os_free) of all lines; NULL for len 0 or on failure.
[[nodiscard]] char *mem_hexdump_str(const void *buf, u32 len);
// A new text (os_free): the bytes as a C array literal named `name`; NULL for
// len 0 or on failure.
[[nodiscard]] char *mem_to_c_array(const void *buf, u32 len, const char *name);

// Random fill for TEST PATTERNS ONLY. Both draw from clock-seeded generators
// whose output can be predicted: never use them for keys, IVs, salts, tokens
// or anything else that must be secret or unguessable (use pl_rand_strong).
// memory_random also reseeds the C library's rand() for every thread.
// Both return len, 0 for len 0, -1 (logged) for a NULL buf.
int memory_random_fast(void *buf, u32 len); // xorshift32 words in host order
int memory_random(void *buf, u32 len);      // rand() reseeded with the ms clock

// 1 when every byte equals c (an empty range included), else 0.
[[nodiscard]] int mem_is_fill(const void *buf, u8 c, size_t len);
// Changes every byte equal to `from` into `to`; returns how many changed.
size_t mem_replace_byte(void *buf, size_t len, u8 from, u8 to);
