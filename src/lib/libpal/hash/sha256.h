// SHA-256 (FIPS 180-4) as a streaming context with a resumable text form.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct pl_sha256_ctx_t {
    u64 count; // bits hashed so far
    u32 state[8];
    u32 buffered; // bytes waiting in block, 0..63
    u8 block[64];
} pl_sha256_ctx_t;

#define PL_SHA256_DIGEST_SIZE   32
#define PL_SHA256_CTX_TEXT_SIZE 290

void pl_sha256_init(pl_sha256_ctx_t *ctx);
void pl_sha256_update(pl_sha256_ctx_t *ctx, const void *data, u32 len);
// Writes the digest; the padded state stays in the context. A NULL out
// writes nothing and leaves the context as it was.
void pl_sha256_final(pl_sha256_ctx_t *ctx, u8 out[32]);
void pl_sha256(const void *data, u32 len, u8 out[32]);

// Text form: 74 fields; a buffered length of 64 or more is refused.
// Return values as for the MD5 forms.
int pl_sha256_get_ctx(const pl_sha256_ctx_t *ctx, char *out, u32 size);
int pl_sha256_set_ctx(pl_sha256_ctx_t *ctx, const char *text);
