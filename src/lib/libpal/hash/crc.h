// Table-driven and CPU-assisted CRCs. Every CRC takes (buffer, length,
// starting value) and returns the new value; passing an earlier result as the
// starting value continues the CRC over the concatenated data. CRC-16 lives in
// crc16.h and is included here so that one header offers them all.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/hash/crc16.h"

// CRC-8/SMBUS: polynomial 0x07, MSB first, no reflection, no final XOR.
// "123456789" from 0 gives 0xF4. A NULL buffer is a checked assertion and gives 0.
u8 hash_crc8(const void *data, u32 len, u8 init);

// CRC-32 of ISO-HDLC and zlib (reflected 0xEDB88320, inverted on entry and
// exit): "123456789" from 0 gives 0xCBF43926. Buffers of 64 bytes and more
// are folded by carry-less multiplication where the CPU has it (see
// hash_accel.h), with the same values.
u32 hash_crc32(const void *data, u32 len, u32 crc);

// CRC-32C (Castagnoli, reflected 0x82F63B78, inverted on entry and exit):
// "123456789" from 0 gives 0xE3069283. The _sw form is the table-driven one;
// hash_crc32c uses the SSE4.2 crc32 instruction when the CPU has it (see
// hash_accel.h) and gives the same values.
u32 hash_crc32c_sw(const void *data, u32 len, u32 crc);
u32 hash_crc32c(const void *data, u32 len, u32 crc);

// CRC-64 with the Jones polynomial, reflected (0x95AC9329AC4BC9B5), no
// inversion: "123456789" from 0 gives 0xE9C6D914C4B8D9CA. Folded like CRC-32.
u64 hash_crc64(const void *data, u32 len, u64 crc);

// The CRC-32 from 0 as "%x" text. The result is a buffer of the calling
// thread, valid until that thread calls again.
const char *hash_crc32_hex(const void *data, u32 len);
// The same into a caller's buffer of at least 9 bytes; returns out, or NULL
// when size is too small.
char *hash_crc32_hex_buf(const void *data, u32 len, char *out, u32 size);

// Prints a consistency check of CRC-32C to standard output; returns 1 when
// it passed, else 0.
int hash_crc32c_selftest(void);
// The same text into out (size bytes; HASH_CRC32C_SELFTEST_SIZE hold it),
// for a caller that shows it elsewhere: 1 passed, 0 failed, -1 when it does
// not fit (out empty).
#define HASH_CRC32C_SELFTEST_SIZE 512u
int hash_crc32c_selftest_text(char *out, u32 size);
