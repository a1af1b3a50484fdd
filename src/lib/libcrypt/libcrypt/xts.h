// XTS mode (IEEE 1619) over OpenSSL's AES-128 and AES-256, in 512-byte data
// units. The tweak of data unit n is n as a 64-bit little-endian number
// followed by 8 zero bytes; every XTS_UNIT bytes of a buffer are the next data
// unit.
//
// Data key and tweak key may be equal (the stored devices of this system were
// written that way), which OpenSSL's own XTS refuses to encipher with.
//
// A key is used by one thread at a time (it holds OpenSSL contexts and
// scratch space).
#pragma once

#include "libpal/basic/pl_types.h"

#define XTS_UNIT  512u
#define XTS_BLOCK 16u

typedef struct xts_key_t xts_key_t;

// key1: data key, key2: tweak key, each key_bytes long (16: AES-128, 32:
// AES-256). NULL for another length or when OpenSSL refuses the key.
[[nodiscard]] xts_key_t *xts_key_new(const u8 *key1, const u8 *key2, u32 key_bytes);
// Wipes and frees; NULL is ignored.
void xts_key_free(xts_key_t *key);

// In place. len is a multiple of XTS_BLOCK (no ciphertext stealing); the first
// data unit is `unit`. 0, or -1 (bad length, or OpenSSL failed).
[[nodiscard]] int xts_encrypt(xts_key_t *key, void *buf, u64 len, u64 unit);
[[nodiscard]] int xts_decrypt(xts_key_t *key, void *buf, u64 len, u64 unit);

// Forces the SSE2 form of the mask passes (on = 1) or gives the AVX-512 form
// back where the CPU has it (on = 0); the previous setting. Both give the same
// bytes. Meant for tests and benchmarks.
int xts_accel_force_portable(int on);
