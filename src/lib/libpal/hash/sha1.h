// SHA-1 (FIPS 180-4) as a streaming context with a resumable text form.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct pl_sha1_ctx_t {
    u32 state[5];
    u32 count_lo; // bits hashed so far, low word
    u32 count_hi;
    u8 block[64]; // (count_lo / 8) % 64 waiting bytes
} pl_sha1_ctx_t;

#define PL_SHA1_DIGEST_SIZE   20
#define PL_SHA1_CTX_TEXT_SIZE 255

void pl_sha1_init(pl_sha1_ctx_t *ctx);
void pl_sha1_update(pl_sha1_ctx_t *ctx, const void *data, u32 len);
// Writes the digest and zeroes the whole context.
void pl_sha1_final(pl_sha1_ctx_t *ctx, u8 out[20]);
void pl_sha1(const void *data, u32 len, u8 out[20]);

// Text form: 71 fields. Return values as for the MD5 forms.
int pl_sha1_get_ctx(const pl_sha1_ctx_t *ctx, char *out, u32 size);
int pl_sha1_set_ctx(pl_sha1_ctx_t *ctx, const char *text);
