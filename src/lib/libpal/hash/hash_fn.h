// General-purpose hashes for in-memory tables. Their values stay inside the
// process: groups of 4 or 8 bytes are read in the machine's byte order where
// noted, so values differ between machines of other byte orders.
#pragma once

#include "libpal/basic/pl_types.h"

// MurmurHash2 (multiplier 0x5BD1E995, shift 24, seed len ^ 0x0BADCAFE).
// NULL data or length 0 gives 0. The key hash of the dictionaries.
u32 hash_murmur2(const void *data, u32 len);
// Jenkins one-at-a-time; NULL or length 0 gives 0.
u32 hash_one_at_a_time(const void *data, u32 len);
// SipHash-2-4 with an all-zero key (8-byte groups little-endian).
u64 hash_sip(const void *data, u32 len);
// MurmurHash3 x86 128-bit, seed 0; the first 32-bit word of the result.
u32 hash_murmur3_128(const void *data, u32 len);
// XXH64, seed 0.
u64 hash_xxh64(const void *data, u32 len);
