// SM3 (GB/T 32905) as a streaming context with a resumable text form.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct pl_sm3_ctx_t {
    u32 count_lo; // bytes hashed so far, low word
    u32 count_hi;
    u32 state[8];
    u8 block[64]; // count_lo % 64 waiting bytes
} pl_sm3_ctx_t;

#define PL_SM3_DIGEST_SIZE   32
#define PL_SM3_CTX_TEXT_SIZE 282

void pl_sm3_init(pl_sm3_ctx_t *ctx);
void pl_sm3_update(pl_sm3_ctx_t *ctx, const void *data, u32 len);
// Writes the digest; the padded state stays in the context.
void pl_sm3_final(pl_sm3_ctx_t *ctx, u8 out[32]);
void pl_sm3(const void *data, u32 len, u8 out[32]);

// Text form: 74 fields. Return values as for the MD5 forms.
int pl_sm3_get_ctx(const pl_sm3_ctx_t *ctx, char *out, u32 size);
int pl_sm3_set_ctx(pl_sm3_ctx_t *ctx, const char *text);
