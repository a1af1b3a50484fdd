// MD5 (RFC 1321) as a streaming context with a resumable text form.
#pragma once

#include "libpal/basic/pl_types.h"

// Field order and widths are fixed: the text form mirrors them.
typedef struct pl_md5_ctx_t {
    u32 state[4]; // A, B, C, D
    u32 count_lo; // bits hashed so far, low word
    u32 count_hi; // high word
    u8 block[64]; // bytes of an incomplete block: (count_lo / 8) % 64 of them
} pl_md5_ctx_t;

#define PL_MD5_DIGEST_SIZE   16
#define PL_MD5_CTX_TEXT_SIZE 246 // longest text form, with NUL

void pl_md5_init(pl_md5_ctx_t *ctx);
void pl_md5_update(pl_md5_ctx_t *ctx, const void *data, u32 len);
// Writes the digest and zeroes the whole context.
void pl_md5_final(pl_md5_ctx_t *ctx, u8 out[16]);
void pl_md5(const void *data, u32 len, u8 out[16]);

// Text form: 70 comma-separated "%x" fields (state, counts, block bytes).
// get_ctx returns 0, or -1 (out emptied) when size < PL_MD5_CTX_TEXT_SIZE
// would not hold it. set_ctx returns 0, or -1 when the text is not a valid
// form; the context is then left as it was.
int pl_md5_get_ctx(const pl_md5_ctx_t *ctx, char *out, u32 size);
int pl_md5_set_ctx(pl_md5_ctx_t *ctx, const char *text);

// MD5 of the NUL-terminated text as 32 lower-case hex digits in out; the
// empty text (or NULL) gives the empty text. Returns out.
char *pl_md5_str(const char *text, char out[33]);
