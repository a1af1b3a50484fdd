// SHA-512 (FIPS 180-4) as a streaming context with a resumable text form.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct pl_sha512_ctx_t {
    u64 state[8];
    u64 count_lo; // bits hashed so far, low 64 bits
    u64 count_hi;
    u8 block[128]; // (count_lo / 8) % 128 waiting bytes
} pl_sha512_ctx_t;

#define PL_SHA512_DIGEST_SIZE   64
#define PL_SHA512_CTX_TEXT_SIZE 554

void pl_sha512_init(pl_sha512_ctx_t *ctx);
void pl_sha512_update(pl_sha512_ctx_t *ctx, const void *data, u32 len);
// Writes the digest; the padded state stays in the context. A NULL out
// writes nothing and leaves the context as it was.
void pl_sha512_final(pl_sha512_ctx_t *ctx, u8 out[64]);
void pl_sha512(const void *data, u32 len, u8 out[64]);

// Text form: 138 fields (64-bit state and counts). Return values as for the
// MD5 forms.
int pl_sha512_get_ctx(const pl_sha512_ctx_t *ctx, char *out, u32 size);
int pl_sha512_set_ctx(pl_sha512_ctx_t *ctx, const char *text);
